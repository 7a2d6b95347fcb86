/*
 * Hands every caller the same store.
 */
#include "acquisition/measurement_store.h"

MeasurementStore& measurementStore()
{
    // Initialised once, even if threads race here.
    static MeasurementStore store;
    return store;
}
