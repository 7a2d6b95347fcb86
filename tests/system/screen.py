"""What a screendump of the car PC shows: where the dashboard's window is, and the figures of its
main screen, read from the seven-segment digits the way a person reads them.

The dashboard draws its figures in a seven-segment face, lime on black, right-aligned in fixed
boxes; reading the segments back needs no OCR and nothing from the program under test.
"""

WINDOW_WIDTH, WINDOW_HEIGHT = 792, 576

# Figure boxes of the main screen in the design's window coordinates, a few pixels larger than the
# labels: the distance in km, the speed in km/h and the fuel used in litres.
FIELDS = {
    "dist_km": (500, 186, 296, 108),
    "speed_kmh": (620, 338, 176, 109),
    "rashod_l": (212, 50, 193, 85),
}
# The left edges of the labels themselves: a figure wider than its label is cut there, and its
# first digit's remains would read as another digit (the right half of a 2 is a 1).
LABEL_LEFT = {"dist_km": 504, "speed_kmh": 626, "rashod_l": 216}

# Lit segments a (top), b (upper right), c (lower right), d (bottom), e (lower left),
# f (upper left), g (middle) for each digit, with the variants seven-segment faces use.
_DIGITS = {
    "abcdef": "0", "bc": "1", "abdeg": "2", "abcdg": "3", "bcfg": "4", "acdfg": "5",
    "acdefg": "6", "cdefg": "6", "abc": "7", "abcf": "7", "abcdefg": "8", "abcdfg": "9", "abcfg": "9",
}


class Image:
    def __init__(self, width, height, pixels):
        self.width, self.height, self.pixels = width, height, pixels

    def rgb(self, x, y):
        i = (y * self.width + x) * 3
        return self.pixels[i], self.pixels[i + 1], self.pixels[i + 2]


def read_ppm(path):
    """A binary PPM (P6, 8 bits), as QEMU's screendump writes it."""
    with open(path, "rb") as f:
        data = f.read()
    fields, i = [], 0
    while len(fields) < 4:
        while data[i:i + 1].isspace():
            i += 1
        if data[i:i + 1] == b"#":
            i = data.index(b"\n", i)
            continue
        j = i
        while not data[j:j + 1].isspace():
            j += 1
        fields.append(data[i:j])
        i = j
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError(f"{path}: not an 8-bit binary PPM")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[i + 1:i + 1 + width * height * 3]
    if len(pixels) != width * height * 3:
        raise ValueError(f"{path}: cut short")
    return Image(width, height, pixels)


def content_box(img):
    """(left, top, width, height) of everything that is not black, or None for a black screen."""
    w, h, px = img.width, img.height, img.pixels
    black_row = bytes(w * 3)
    rows = [y for y in range(h) if px[y * w * 3:(y + 1) * w * 3] != black_row]
    if not rows:
        return None
    left, right = w, -1
    for y in rows:
        row = px[y * w * 3:(y + 1) * w * 3]
        stripped = row.rstrip(b"\0")
        if not stripped:
            continue
        right = max(right, (len(stripped) - 1) // 3)
        lead = len(row) - len(row.lstrip(b"\0"))
        left = min(left, lead // 3)
    return left, rows[0], right - left + 1, rows[-1] - rows[0] + 1


def scaled_window(width, height):
    """(left, top, width, height, scale) of the dashboard on a screen of that size when it fills it:
    the design scaled by min(W / 792, H / 576), aspect kept, centred."""
    scale = min(width / WINDOW_WIDTH, height / WINDOW_HEIGHT)
    w, h = round(WINDOW_WIDTH * scale), round(WINDOW_HEIGHT * scale)
    return (width - w) // 2, (height - h) // 2, w, h, scale


def design_window(width, height):
    """(left, top, width, height, 1.0) of the design-size window centred on the screen; on a screen
    smaller than the design the window sticks out of it."""
    return (width - WINDOW_WIDTH) // 2, (height - WINDOW_HEIGHT) // 2, WINDOW_WIDTH, WINDOW_HEIGHT, 1.0


def _visible(img, window):
    left, top, w, h = window[:4]
    x0, y0 = max(left, 0), max(top, 0)
    return x0, y0, min(left + w, img.width) - x0, min(top + h, img.height) - y0


def find_window(img):
    """(left, top, scale, how) of the dashboard when the screen's content is exactly its window,
    scaled to the screen ("scaled") or at the design size centred ("design size", possibly
    sticking out of a small screen); None otherwise. The scaled box may differ from the rounded
    one by a pixel at each edge."""
    box = content_box(img)
    if box is None:
        return None
    scaled = scaled_window(img.width, img.height)
    if all(abs(a - b) <= 1 for a, b in zip(box, _visible(img, scaled))):
        return scaled[0], scaled[1], scaled[4], "scaled"
    design = design_window(img.width, img.height)
    visible = _visible(img, design)
    if box == visible:
        return design[0], design[1], 1.0, "design size"
    # A window taller than the screen: its rows at the screen's edges need not be lit, but its
    # columns are the window's.
    if (design[1] < 0 and (box[0], box[2]) == (visible[0], visible[2]) and box[1] >= 0
            and box[1] + box[3] <= img.height):
        return design[0], design[1], 1.0, "design size"
    return None


def centred_window(img):
    """The window's (left, top, scale) when the screen's content is exactly the dashboard's window
    (see find_window), else None."""
    found = find_window(img)
    return found[:3] if found else None


def to_screen(window, x, y):
    """A point of the design's window in screen pixels, for a window (left, top, scale)."""
    left, top, scale = window[:3]
    return left + x * scale, top + y * scale


def _lit(img, x, y):
    r, g, b = img.rgb(x, y)
    return g >= 160 and r < 120 and b < 120


def read_field(img, origin, field):
    """The text of one figure box, or None when the box holds no readable seven-segment number.
    `origin` is the window's (left, top) or (left, top, scale)."""
    left, top, width, height = FIELDS[field]
    scale = origin[2] if len(origin) > 2 else 1.0
    x0, y0 = max(int(origin[0] + left * scale), 0), max(int(origin[1] + top * scale), 0)
    x1 = min(int(origin[0] + (left + width) * scale) + 1, img.width)
    y1 = min(int(origin[1] + (top + height) * scale) + 1, img.height)
    if x1 <= x0 or y1 <= y0:
        return None
    lit = [[_lit(img, x, y) for x in range(x0, x1)] for y in range(y0, y1)]
    # Each column's lit rows, first and last (None for a dark column).
    extent = []
    for i in range(x1 - x0):
        ys = [j for j in range(y1 - y0) if lit[j][i]]
        extent.append((ys[0], ys[-1]) if ys else None)
    if not any(extent):
        return None
    first = next(i for i, e in enumerate(extent) if e)
    if first <= (LABEL_LEFT[field] - left) * scale + 1:
        return None  # reaches the label's left edge: possibly cut
    top_line = min(e[0] for e in extent if e)
    bottom_line = max(e[1] for e in extent if e)
    line = bottom_line - top_line + 1
    if line < 20:
        return None
    # Runs of lit columns; a decimal point drawn close to the next digit can touch it, so the
    # columns lit only near the baseline are a run of their own.
    low = bottom_line - 0.25 * line

    def kind(e):
        return None if e is None else ("point" if e[0] > low else "digit")
    runs = []
    for i, e in enumerate(extent + [None]):
        k = kind(e)
        if runs and runs[-1][2] == k and runs[-1][1] == i - 1:
            runs[-1][1] = i
        elif k:
            runs.append([i, i, k])
    # A digit's own corner can reach a column or two past its side near the baseline.
    merged = []
    for r in runs:
        if r[2] == "point" and r[1] - r[0] + 1 < 0.05 * line:
            neighbour = merged[-1] if merged and merged[-1][1] == r[0] - 1 else None
            if neighbour:
                neighbour[1] = r[1]
            continue
        if merged and merged[-1][2] == "digit" and r[2] == "digit" and merged[-1][1] == r[0] - 1:
            merged[-1][1] = r[1]
            continue
        merged.append(r)
    text = ""
    for a, b, k in merged:
        ys = [e for e in extent[a:b + 1] if e]
        t, bt = min(e[0] for e in ys), max(e[1] for e in ys)
        w = b - a + 1
        if k == "point":
            if bt - t + 1 >= 0.25 * line or bt < bottom_line - 0.2 * line:
                return None  # a blob that is not a decimal point
            text += "."
            continue
        if w < 0.18 * line:
            text += "1"
            continue
        mid = (top_line + bottom_line) // 2
        xc = (a + b) // 2
        band = max(2, w // 6)

        def any_lit(xa, xb, ya, yb):
            return any(lit[y][x] for x in range(int(xa), int(xb) + 1) for y in range(int(ya), int(yb) + 1))

        probes = {
            "a": (xc - band, xc + band, top_line, top_line + 0.12 * line),
            "b": (b - 0.2 * w, b, top_line + 0.2 * line, mid - 0.1 * line),
            "c": (b - 0.2 * w, b, mid + 0.1 * line, bottom_line - 0.2 * line),
            "d": (xc - band, xc + band, bottom_line - 0.12 * line, bottom_line),
            "e": (a, a + 0.2 * w, mid + 0.1 * line, bottom_line - 0.2 * line),
            "f": (a, a + 0.2 * w, top_line + 0.2 * line, mid - 0.1 * line),
            "g": (xc - band, xc + band, mid - 0.06 * line, mid + 0.06 * line),
        }
        segments = "".join(name for name, probe in probes.items() if any_lit(*probe))
        digit = _DIGITS.get(segments)
        if digit is None:
            return None
        text += digit
    return text


def read_number(img, origin, field):
    text = read_field(img, origin, field)
    try:
        return float(text) if text else None
    except ValueError:
        return None


def read_main_screen(img):
    """(window, texts) of a screendump: the window as centred_window gives it and the text of every
    figure box of the main screen (None where not readable); (None, {}) when no window is seen."""
    window = centred_window(img)
    if not window:
        return None, {}
    return window, {field: read_field(img, window, field) for field in FIELDS}


class Steady:
    """The figures a run of screendumps showed, taken only when two screendumps in a row agree.

    A screendump can catch the dashboard between two repaints: its upper rows from one frame, its
    lower rows from the next. Such a frame can read as a number never shown (the top of an 8 over
    the bottom of a 7 is a 9). The next screendump shows a whole frame again, so a torn one is
    never followed by one that agrees with it. The totals on the screen only ever grow: a taken
    reading below an earlier one is refused and kept in `went_back` for the caller to report."""

    AGREE = ("dist_km", "speed_kmh", "rashod_l")

    def __init__(self):
        self.previous = None
        self.taken = []        # (time, texts) of each taken reading
        self.went_back = []    # (time, texts, the taken reading it fell below)

    def add(self, when, texts):
        """Feed one screendump's texts (as read_main_screen gives them); the reading it makes taken,
        or None."""
        key = tuple(texts.get(f) for f in self.AGREE) if texts else None
        agrees = key is not None and None not in key and key == self.previous
        self.previous = key
        if not agrees:
            return None
        try:
            values = [float(v) for v in key]
        except ValueError:
            return None
        if self.taken:
            last = self.taken[-1][1]
            if values[0] < float(last["dist_km"]) or values[2] < float(last["rashod_l"]):
                self.went_back.append((when, texts, last))
                return None
        self.taken.append((when, texts))
        return texts

    def last(self):
        return self.taken[-1] if self.taken else None
