// The texts of the measured figures, as the dashboard's labels show them: the one place where a
// distance, a fuel total or an engine speed becomes the text a driver reads. The dashboard's
// display refresh and the service tool's live view both call these, so a technician comparing the
// two never sees two distances.
//
// Threads: pure functions of their arguments and the regional settings; any thread.
#pragma once

#include <cstdint>
#include <string>

// A whole-number conversion of an extended value that truncates toward zero, as the display does;
// values outside the signed 32-bit range (and NaN) give INT32_MIN, the integer-indefinite value of
// the x87 conversion the figures were designed on, instead of undefined behaviour.
int32_t truncToInt32(long double value);

std::string pulseTotalText(int32_t pulses);          // Label17: speed-sensor pulses
std::string distanceText(float metres);              // Label9: kilometres cut to the hundredth
std::string speedText(int32_t kmh);                  // Label12: km/h
std::string injectorTotalText(double seconds);       // Label7: injector open-time total
std::string fuelText(float litres);                  // Rashod: litres cut to the hundredth
std::string costText(float litres, float pricePerLitre);  // Label6: cost cut to the kopeck
std::string flowText(float litresPerMinute);         // Label4: cut to the thousandth
std::string rpmText(float rpm);                      // prm
std::string idleRpmText();                           // prm while no injector pulse comes: "----"
std::string injectorTimeText(double seconds);        // Label19: latest open time, "0.003000"
std::string noInjectorTimeText();                    // Label19 before the first measured opening: "0"

// The average consumption is only meaningful once a kilometre has been driven: above 1000 m it is
// litres x 100000 / metres in single precision, otherwise 0.
float averageLitresPer100Km(float litres, float metres);
// Label13: the average cut to the hundredth, or "---" at 1000 m or less.
std::string averageText(float metres, float litresPer100Km);
