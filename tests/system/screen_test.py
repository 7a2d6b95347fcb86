#!/usr/bin/python3
"""The system test's screen reader on screens drawn with the dashboard's own seven-segment face
(DSEG7 Classic Bold, lime on black, right-aligned in the labels' boxes), by ImageMagick: whole
frames at the design size and scaled to a panel, and frames torn between two repaints.

    tests/system/screen_test.py

Needs ImageMagick's convert and the fonts-dseg package; no QEMU."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screen  # noqa: E402

FONT = "/usr/share/fonts/truetype/dseg/DSEG7Classic-Bold.ttf"

# The main screen's figure labels as the form places them: box in design pixels, font size in px.
LABELS = {
    "dist_km": ((504, 192, 289, 96), 96),
    "speed_kmh": ((626, 344, 167, 97), 96),
    "rashod_l": ((216, 56, 185, 73), 64),
}


def render(texts, screen_size=(1280, 800), scaled=False):
    """A screendump of the main screen showing `texts` (field -> text): the window centred, at the
    design size or scaled to the screen, its edge drawn grey as the dashboard's panels draw it."""
    width, height = screen_size
    left, top, w, h, scale = (screen.scaled_window if scaled else screen.design_window)(width, height)
    argv = ["convert", "-size", f"{width}x{height}", "xc:black", "+antialias",
            "-fill", "rgb(64,64,64)", "-draw", f"rectangle {left},{top} {left + w - 1},{top + h - 1}",
            "-fill", "black", "-draw", f"rectangle {left + 1},{top + 1} {left + w - 2},{top + h - 2}",
            "-antialias", "-font", FONT, "-fill", "rgb(0,255,0)", "-gravity", "NorthEast"]
    for field, text in texts.items():
        (x, y, bw, _), px = LABELS[field]
        right = left + (x + bw) * scale
        argv += ["-pointsize", f"{px * scale:.2f}", "-annotate",
                 f"+{width - round(right)}+{round(top + y * scale)}", text]
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "frame.ppm")
        subprocess.run(argv + ["-depth", "8", "ppm:" + path], check=True)
        return screen.read_ppm(path)


def torn(upper, lower, row):
    """A screendump taken while the dashboard repainted: rows above `row` from one frame, the rest
    from the next."""
    cut = row * upper.width * 3
    return screen.Image(upper.width, upper.height, upper.pixels[:cut] + lower.pixels[cut:])


def frame(dist, speed="60", rashod="0.21"):
    return {"dist_km": dist, "speed_kmh": speed, "rashod_l": rashod}


class WholeFrames(unittest.TestCase):
    def test_every_figure_reads_as_drawn_at_every_size(self):
        # Figures as wide as the boxes hold at the design's font sizes.
        shown = [frame("0.00", "0", "0.00"), frame("1.27", "58"), frame("12.80", "99", "1.99"),
                 frame("8.06", "7", "9.40")]
        # At the design size, scaled to an 800 x 480 panel, and at the design size sticking out
        # of that panel (a dashboard that does not scale).
        sizes = [((1280, 800), False, "design size"), ((800, 480), True, "scaled"), ((800, 480), False, "design size")]
        for size, scaled, how in sizes:
            for texts in shown:
                with self.subTest(size=size, scaled=scaled, texts=texts):
                    img = render(texts, size, scaled)
                    window, read = screen.read_main_screen(img)
                    self.assertIsNotNone(window)
                    self.assertEqual(screen.find_window(img)[3], how)
                    self.assertEqual(read, texts)

    def test_a_figure_wider_than_its_label_is_not_read(self):
        # Drawn past the label's left edge, where the dashboard cuts it: "250" cut reads as "150".
        _, read = screen.read_main_screen(render(frame("45.06", "250")))
        self.assertEqual(read, {"dist_km": None, "speed_kmh": None, "rashod_l": "0.21"})

    def test_a_screen_without_the_window_reads_nothing(self):
        black = screen.Image(800, 480, bytes(800 * 480 * 3))
        self.assertEqual(screen.read_main_screen(black), (None, {}))
        # The design-size window's content moved off its centred place is not the dashboard.
        img = render(frame("1.27"), (1280, 800))
        shifted = screen.Image(img.width, img.height, bytes(3 * 10) + img.pixels[:-3 * 10])
        self.assertIsNone(screen.find_window(shifted))

    def test_the_scale_rule_places_the_window_as_the_panel_sizes_give_it(self):
        cases = [((800, 480), (70, 0, 660, 480)), ((1024, 600), (99, 0, 825, 600)),
                 ((1280, 800), (90, 0, 1100, 800)), ((792, 576), (0, 0, 792, 576))]
        for size, box in cases:
            with self.subTest(size=size):
                self.assertEqual(screen.scaled_window(*size)[:4], box)


class TornFrames(unittest.TestCase):
    # Pairs of successive frames whose digits change in more than one place or in one that a torn
    # frame turns into another digit.
    PAIRS = [("1.27", "1.28"), ("1.79", "1.80"), ("0.99", "1.00"), ("9.38", "9.40")]

    def test_no_torn_frame_is_ever_taken_for_a_figure(self):
        misread = set()
        for scaled, size in ((False, (1280, 800)), (True, (800, 480))):
            for a, b in self.PAIRS:
                first, second = frame(a, rashod="0.21"), frame(b, rashod="0.22")
                img_a, img_b = render(first, size, scaled), render(second, size, scaled)
                window = screen.centred_window(img_a)
                _, y, _, h = screen.FIELDS["dist_km"]
                rows = range(int(window[1] + y * window[2]), int(window[1] + (y + h) * window[2]) + 1, 3)
                read_a, read_b = screen.read_main_screen(img_a)[1], screen.read_main_screen(img_b)[1]
                self.assertEqual((read_a, read_b), (first, second))
                for row in rows:
                    _, alone = screen.read_main_screen(torn(img_a, img_b, row))
                    if alone.get("dist_km") not in (None, a, b):
                        misread.add((a, b, alone["dist_km"]))
                    with self.subTest(pair=(a, b), row=row, scaled=scaled):
                        steady = screen.Steady()
                        taken = [steady.add(t, texts) for t, texts in enumerate([read_a, read_a, alone, read_b, read_b])]
                        values = [r["dist_km"] for r in taken if r]
                        self.assertTrue(set(values) <= {a, b}, values)
                        self.assertEqual(values[0], a)
                        self.assertEqual(values[-1], b)
                        self.assertEqual(steady.went_back, [])
        # The torn frames here are the kind that fooled a one-frame reading: some read as a figure
        # the screen never showed.
        self.assertTrue(misread, "no torn frame read as a figure never shown: the fixture does not tear")
        print("one-frame readings of torn frames:", sorted(misread))

    def test_a_figure_below_one_taken_earlier_is_refused_and_kept(self):
        img_a, img_b = render(frame("1.28")), render(frame("1.27"))
        steady = screen.Steady()
        for t, img in enumerate([img_a, img_a, img_b, img_b]):
            steady.add(t, screen.read_main_screen(img)[1])
        self.assertEqual([r["dist_km"] for _, r in steady.taken], ["1.28"])
        self.assertEqual(len(steady.went_back), 1)
        self.assertEqual(steady.went_back[0][1]["dist_km"], "1.27")

    def test_the_fuel_alone_going_back_is_refused_too(self):
        steady = screen.Steady()
        for t, texts in enumerate([frame("1.28", rashod="0.30")] * 2 + [frame("1.29", rashod="0.29")] * 2):
            steady.add(t, texts)
        self.assertEqual(len(steady.taken), 1)
        self.assertEqual(len(steady.went_back), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
