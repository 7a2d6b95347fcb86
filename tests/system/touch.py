"""Touching the car PC's panel from outside: a QEMU USB tablet (absolute coordinates, as a touch
screen reports them) driven with QMP's input-send-event, and the checks of the dashboard's touch
path on an 800 x 480 panel (tablet, kernel, the X server's libinput, Qt, the dashboard)."""

import re
import time

import screen

PANEL = (800, 480)          # the common 7-inch car-PC panel
TABLET_MAX = 0x7FFF          # QEMU's absolute axis range
# Places in the design's window coordinates: the window's own background below the screens'
# panels, the same on every screen (a touch higher up on the trip screen lands in its table), and
# kept above the bottom 48 rows that a design-size window loses on an 800 x 480 panel; and the
# middle of the exit cross (48 x 48 at 736, 520).
BACKGROUND = (400, 505)
EXIT_CROSS = (760, 544)
HOLD = 1.5                   # seconds: longer than a deliberate hold needs


class Tablet:
    def __init__(self, monitor, width, height):
        self.monitor, self.width, self.height = monitor, width, height

    def _move(self, x, y):
        # The tablet's range spans the screen: the middle of pixel x is (x + 0.5) / width of it.
        ax = min(int((x + 0.5) * (TABLET_MAX + 1) / self.width), TABLET_MAX)
        ay = min(int((y + 0.5) * (TABLET_MAX + 1) / self.height), TABLET_MAX)
        return [{"type": "abs", "data": {"axis": "x", "value": ax}},
                {"type": "abs", "data": {"axis": "y", "value": ay}}]

    def press(self, x, y, seconds=0.1):
        """A finger down at screen pixel (x, y) for `seconds`, then up."""
        self.monitor.command("input-send-event", events=self._move(x, y))
        time.sleep(0.05)
        self.monitor.command("input-send-event", events=[{"type": "btn", "data": {"down": True, "button": "left"}}])
        time.sleep(seconds)
        self.monitor.command("input-send-event", events=[{"type": "btn", "data": {"down": False, "button": "left"}}])


def place(window, point, size):
    """A design point in screen pixels for the window (left, top, scale), kept on the screen: a
    window larger than the panel shows only part of a control near its edge."""
    x, y = screen.to_screen(window, *point)
    return min(max(int(x), 0), size[0] - 3), min(max(int(y), 0), size[1] - 3)


def which_screen(img):
    """'main' when the main screen's distance reads, 'other' for another screen of the window,
    None when no dashboard window is on the screen."""
    window, texts = screen.read_main_screen(img)
    if not window:
        return None
    return "main" if texts.get("dist_km") is not None else "other"


def panel_checks(run, g, settings_values, shown_km, shown_l, session_unit, refresh):
    """On a guest booted with PANEL and a tablet: the window fills the panel by the scale rule, a
    tap on the background changes screens, a hold on the exit cross saves and ends the session.
    Returns True when the dashboard has ended (the caller starts the session again)."""
    img, png = g.screendump(keep="boot2-panel.png")
    found = screen.find_window(img)
    rule = screen.scaled_window(*PANEL)
    run.check(f"{PANEL[0]}x{PANEL[1]} panel: the dashboard fills it, scaled and centred",
              found is not None and found[3] == "scaled",
              f"expected {rule[2]}x{rule[3]}+{rule[0]}+{rule[1]} (scale {rule[4]:.3f}); the screendump shows "
              + (f"the window at {found[0]},{found[1]} ({found[3]}, scale {found[2]:.3f})" if found
                 else "no dashboard window") + f"; {png}")
    if not found:
        return False
    window = found[:3]
    tablet = Tablet(g.vm.monitor, *PANEL)

    def tap_background():
        before = which_screen(img)
        tablet.press(*place(window, BACKGROUND, PANEL))
        time.sleep(3 * refresh)
        after_img, png = g.screendump(keep="boot2-after-tap.png")
        after = which_screen(after_img)
        ok = before == "main" and after == "other" and after_img.pixels != img.pixels
        second = ""
        if not ok:
            # Whether the touch path works at all: a second tap, for the failure's message.
            tablet.press(*place(window, BACKGROUND, PANEL))
            time.sleep(3 * refresh)
            second = f"; a second tap: {which_screen(g.screendump(keep='boot2-after-second-tap.png')[0])} screen"
        return run.check("touch: a tap on the background changes the screen", ok,
                         f"tablet at {place(window, BACKGROUND, PANEL)}: {before} screen before, {after} after the "
                         f"first tap{second}; {png}")
    run.attempt("touch: a tap on the background changes the screen", tap_background)

    # Back to the main screen (the screens go round), to see the figures before the exit.
    for _ in range(4):
        if which_screen(g.screendump()[0]) == "main":
            break
        tablet.press(*place(window, BACKGROUND, PANEL))
        time.sleep(3 * refresh)

    name = "touch: a hold on the exit cross saves what the screen showed and ends the session, not failed"

    def exit_hold():
        frames, steady = [], screen.Steady()
        deadline = time.monotonic() + 60
        while not steady.taken and time.monotonic() < deadline:
            asked = time.monotonic()
            texts = screen.read_main_screen(g.screendump()[0])[1]
            frames.append((asked, texts))
            steady.add(asked, texts)
        if not steady.taken:
            return run.check(name, False, "the main screen's figures never read alike twice in a row")
        seen_at, seen = steady.taken[-1]
        at = place(window, EXIT_CROSS, PANEL)
        tablet.press(*at, seconds=HOLD)
        released = time.monotonic()
        gone = None
        end = time.monotonic() + 60
        while time.monotonic() < end:
            img, _ = g.screendump()
            if screen.find_window(img) is None:
                gone = time.monotonic() - released
                break
            time.sleep(0.2)
        g.screendump(keep="boot2-after-exit.png")
        deadline = time.monotonic() + 90
        state = ""
        while time.monotonic() < deadline:
            state = g.agent.out(f"systemctl show -p ActiveState -p Result {session_unit} | paste -sd' '")
            if re.search(r"ActiveState=(inactive|failed)", state):
                break
            time.sleep(1)
        values = settings_values()
        saved, saved_l = float(values.get("dist", "nan")), float(values.get("rashod", "nan"))
        # The car drives on while the finger is down: the file holds at least what was read before
        # the touch and no more than the car covers until the release, plus a refresh and a step.
        speed = float(seen["speed_kmh"])
        bound_km = float(seen["dist_km"]) + (speed / 3.6 * (released - seen_at + refresh) + 10) / 1000
        ok = (gone is not None and sorted(state.split()) == ["ActiveState=inactive", "Result=success"]
              and float(seen["dist_km"]) <= shown_km(saved) and saved / 1000 <= bound_km + 1e-9
              and float(seen["rashod_l"]) <= shown_l(saved_l))
        return run.check(name, ok,
                         f"tablet held {HOLD} s at {at}; window gone "
                         + (f"{gone:.1f} s after the release" if gone is not None else "not within 60 s")
                         + f"; shown before {seen['dist_km']} km at {seen['speed_kmh']} km/h, {seen['rashod_l']} l; "
                         f"saved dist={values.get('dist')} m, rashod={values.get('rashod')} l (allowed "
                         f"{seen['dist_km']}..{bound_km:.3f} km); {session_unit}: {state or '?'}")
    run.attempt(name, exit_hold)
    return True
