"""What a screendump of the car PC shows: where the dashboard's window is, and the figures of its
main screen, read from the seven-segment digits the way a person reads them.

The dashboard draws its figures in a seven-segment face, lime on black, right-aligned in fixed
boxes; reading the segments back needs no OCR and nothing from the program under test.
"""

WINDOW_WIDTH, WINDOW_HEIGHT = 792, 576

# Figure boxes of the main screen in window coordinates, a few pixels larger than the labels:
# the distance in km and the speed in km/h.
FIELDS = {
    "dist_km": (500, 186, 296, 108),
    "speed_kmh": (620, 338, 176, 109),
}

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


def centred_window(img):
    """The window's origin when the screen's content is exactly a centred 792 x 576 window."""
    box = content_box(img)
    expected = ((img.width - WINDOW_WIDTH) // 2, (img.height - WINDOW_HEIGHT) // 2, WINDOW_WIDTH, WINDOW_HEIGHT)
    return (box[0], box[1]) if box == expected else None


def _lit(img, x, y):
    r, g, b = img.rgb(x, y)
    return g >= 160 and r < 120 and b < 120


def read_field(img, origin, field):
    """The text of one figure box, or None when the box holds no readable seven-segment number."""
    left, top, width, height = FIELDS[field]
    x0, y0 = origin[0] + left, origin[1] + top
    x1, y1 = min(x0 + width, img.width), min(y0 + height, img.height)
    columns = [any(_lit(img, x, y) for y in range(y0, y1)) for x in range(x0, x1)]
    runs, start = [], None
    for i, on in enumerate(columns + [False]):
        if on and start is None:
            start = i
        elif not on and start is not None:
            runs.append((x0 + start, x0 + i - 1))
            start = None
    if not runs:
        return None
    boxes = []
    for a, b in runs:
        ys = [y for y in range(y0, y1) if any(_lit(img, x, y) for x in range(a, b + 1))]
        boxes.append((a, b, ys[0], ys[-1]))
    top_line = min(bx[2] for bx in boxes)
    bottom_line = max(bx[3] for bx in boxes)
    line = bottom_line - top_line + 1
    if line < 20:
        return None
    text = ""
    for a, b, t, bt in boxes:
        w = b - a + 1
        if bt - t + 1 < 0.25 * line:
            if bt < bottom_line - 0.2 * line:
                return None  # a blob that is not a decimal point
            text += "."
            continue
        if w < 0.18 * line:
            text += "1"
            continue
        segments = ""
        mid = (top_line + bottom_line) // 2
        xc = (a + b) // 2
        band = max(2, w // 6)

        def any_lit(xa, xb, ya, yb):
            return any(_lit(img, x, y) for x in range(int(xa), int(xb) + 1) for y in range(int(ya), int(yb) + 1))

        probes = {
            "a": (xc - band, xc + band, top_line, top_line + 0.12 * line),
            "b": (b - 0.2 * w, b, top_line + 0.2 * line, mid - 0.1 * line),
            "c": (b - 0.2 * w, b, mid + 0.1 * line, bottom_line - 0.2 * line),
            "d": (xc - band, xc + band, bottom_line - 0.12 * line, bottom_line),
            "e": (a, a + 0.2 * w, mid + 0.1 * line, bottom_line - 0.2 * line),
            "f": (a, a + 0.2 * w, top_line + 0.2 * line, mid - 0.1 * line),
            "g": (xc - band, xc + band, mid - 0.06 * line, mid + 0.06 * line),
        }
        for name, probe in probes.items():
            if any_lit(*probe):
                segments += name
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
