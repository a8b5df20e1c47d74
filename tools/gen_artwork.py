#!/usr/bin/python3
"""Generates the launcher's artwork into src/ui/assets/.

Everything is drawn from fixed seeds with Pillow only, so two runs give byte-identical files:
background.jpg (2032x1348), brand.png (100x56 RGBA), wordmark.svg, the four button icons and
launcher.ico (one 64x64 32-bit image in DIB form).

Usage: tools/gen_artwork.py [output directory]   (default: src/ui/assets beside this script)
"""

import io
import math
import os
import random
import struct
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFilter

BG_W, BG_H = 2032, 1348


# ---------------------------------------------------------------- helpers

def lerp(a, b, t):
    return a + (b - a) * t


def lerp_rgb(c0, c1, t):
    return tuple(int(round(lerp(c0[i], c1[i], t))) for i in range(3))


def vertical_gradient(size, stops):
    """A full-size RGB image from (position 0..1, colour) stops, top to bottom."""
    w, h = size
    column = Image.new("RGB", (1, h))
    px = column.load()
    for y in range(h):
        t = y / (h - 1)
        for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
            if p0 <= t <= p1:
                u = 0.0 if p1 == p0 else (t - p0) / (p1 - p0)
                u = u * u * (3 - 2 * u)  # smoothstep: no visible bands at the stops
                px[0, y] = lerp_rgb(c0, c1, u)
                break
    return column.resize((w, h), Image.Resampling.BILINEAR)


def radial_mask(size, centre, radii, power=2.0, strength=1.0):
    """An L mask: 255*strength at the centre, falling to 0 at the ellipse (rx, ry)."""
    rx, ry = radii
    g = Image.radial_gradient("L")  # 0 at the centre, 255 at radius 128 of 256
    lut = []
    for v in range(256):
        d = min(1.0, v / 128.0)
        lut.append(int(round(255 * strength * (1.0 - d) ** power)))
    g = g.point(lut)
    g = g.resize((max(1, int(rx * 2)), max(1, int(ry * 2))), Image.Resampling.BICUBIC)
    mask = Image.new("L", size, 0)
    mask.paste(g, (int(centre[0] - rx), int(centre[1] - ry)))
    return mask


def add_light(base, colour, mask):
    """Adds coloured light through a mask (screen blend, never darkens)."""
    light = ImageChops.multiply(Image.new("RGB", base.size, colour), Image.merge("RGB", (mask,) * 3))
    return ImageChops.screen(base, light)


def paint(base, colour, mask):
    return Image.composite(Image.new("RGB", base.size, colour), base, mask)


def value_noise(size, cells, seed, octaves=4):
    """Smooth fractal noise as an L image (bicubic upscaled random grids)."""
    rng = random.Random(seed)
    w, h = size
    acc = None
    weight_sum = 0.0
    for o in range(octaves):
        cw, ch = cells[0] * 2 ** o, cells[1] * 2 ** o
        grid = Image.new("L", (cw, ch))
        grid.putdata([rng.randrange(256) for _ in range(cw * ch)])
        layer = grid.resize((w, h), Image.Resampling.BICUBIC)
        weight = 0.5 ** o
        if acc is None:
            acc = layer
        else:
            acc = Image.blend(acc, layer, weight / (weight_sum + weight))
        weight_sum += weight
    return acc


def ridge(rng, width, base, amplitude, roughness, points=257):
    """A 1-D midpoint-displacement skyline: a list of y values across the width."""
    n = points
    ys = [0.0] * n
    ys[0] = rng.uniform(-1, 1)
    ys[-1] = rng.uniform(-1, 1)
    step = n - 1
    scale = 1.0
    while step > 1:
        half = step // 2
        for i in range(half, n - 1, step):
            ys[i] = (ys[i - half] + ys[i + half]) / 2 + rng.uniform(-1, 1) * scale
        scale *= roughness
        step = half
    top = max(abs(v) for v in ys) or 1.0
    return [(i * (width / (n - 1)), base - amplitude * ys[i] / top) for i in range(n)]


def silhouette_mask(size, outline, ss=2):
    """An antialiased L mask of everything below a skyline polygon (supersampled)."""
    w, h = size
    big = Image.new("L", (w * ss, h * ss), 0)
    pts = [(x * ss, y * ss) for x, y in outline]
    pts = [(-ss, pts[0][1])] + pts + [(w * ss + ss, pts[-1][1]), (w * ss + ss, h * ss + ss), (-ss, h * ss + ss)]
    ImageDraw.Draw(big).polygon(pts, fill=255)
    return big.resize((w, h), Image.Resampling.LANCZOS)


def rim(mask, offset, blur):
    """The lit top edge of a silhouette: the mask minus itself moved down."""
    shifted = ImageChops.offset(mask, 0, offset)
    edge = ImageChops.subtract(mask, shifted)
    return edge.filter(ImageFilter.GaussianBlur(blur))


# ---------------------------------------------------------------- background

def citadel_outline(cx, ground, scale, rng, count=11, spread=300, tallest=520):
    """Polygons of a spired citadel standing on `ground`, centred at cx, and its lit windows."""
    polys = []
    lights = []
    towers = []
    for i in range(count):
        u = (i - (count - 1) / 2) / ((count - 1) / 2)  # -1 .. 1
        dx = u * spread + rng.uniform(-8, 8)
        height = tallest * (0.30 + 0.70 * (1 - abs(u)) ** 1.6) * rng.uniform(0.88, 1.08)
        width = rng.uniform(32, 50) if i != count // 2 else 72
        spire = height * rng.uniform(0.3, 0.5)
        towers.append((dx, width, height, spire))
    towers[count // 2] = (0, 72, tallest, tallest / 2)
    for dx, tw, th, sh in towers:
        x0 = cx + dx * scale - tw * scale / 2
        x1 = x0 + tw * scale
        top = ground - th * scale
        # Body with a slight taper, a parapet ledge, then a needle spire.
        taper = tw * scale * 0.12
        ledge = 8 * scale
        polys.append([(x0, ground + 40), (x0 + taper, top + ledge), (x0 - ledge * 0.6, top + ledge),
                      (x0 - ledge * 0.6, top), (x1 + ledge * 0.6, top), (x1 + ledge * 0.6, top + ledge),
                      (x1 - taper, top + ledge), (x1, ground + 40)])
        mid = (x0 + x1) / 2
        polys.append([(mid - tw * scale * 0.28, top + 1), (mid, top - sh * scale), (mid + tw * scale * 0.28, top + 1)])
        for row in range(int(th * scale / 26)):
            y = top + ledge + 14 + row * 26
            if y > ground - 10:
                break
            for col in range(max(1, int(tw * scale / 14))):
                if rng.random() < 0.28:
                    wx = x0 + taper + 5 + col * 14
                    if wx + 3 < x1 - taper:
                        lights.append((wx, y))
    # Bridges between neighbouring towers.
    for (dx0, _, th0, _), (dx1, _, th1, _) in zip(towers, towers[1:]):
        y = ground - min(th0, th1) * scale * rng.uniform(0.4, 0.7)
        polys.append([(cx + dx0 * scale, y), (cx + dx1 * scale, y), (cx + dx1 * scale, y + 9 * scale),
                      (cx + dx0 * scale, y + 9 * scale)])
    # The crag the citadel stands on, falling away into the valley.
    half = (spread + 60) * scale
    crag = [(cx - half - 420 * scale, ground + 330 * scale)]
    steps = 16
    for i in range(steps + 1):
        u = i / steps
        x = cx - half + 2 * half * u
        y = ground - 18 * scale * math.sin(math.pi * u) + rng.uniform(-4, 6) * scale
        if i in (0, steps):
            # Shoulders: the crag's flanks fall away in broken steps.
            side = -1 if i == 0 else 1
            flank = [(x + side * 60 * scale, ground + 50 * scale), (x + side * 110 * scale, ground + 70 * scale),
                     (x + side * 190 * scale, ground + 160 * scale), (x + side * 260 * scale, ground + 190 * scale)]
            if side < 0:
                crag.extend(reversed(flank))
                crag.append((x, y))
            else:
                crag.append((x, y))
                crag.extend(flank)
        else:
            crag.append((x, y))
    crag.append((cx + half + 420 * scale, ground + 330 * scale))
    polys.append(crag)
    return polys, lights


def draw_citadel(img, cx, ground, scale, rng, colour, window_strength, **shape):
    W, H = img.size
    polys, lights = citadel_outline(cx, ground, scale, rng, **shape)
    ss = 2
    big = Image.new("L", (W * ss, H * ss), 0)
    d = ImageDraw.Draw(big)
    for p in polys:
        d.polygon([(x * ss, y * ss) for x, y in p], fill=255)
    mask = big.resize((W, H), Image.Resampling.LANCZOS)
    img = paint(img, colour, mask)
    img = add_light(img, (255, 160, 80), ImageChops.multiply(rim(mask, 2, 1.0), Image.new("L", (W, H), 200)))
    wins = Image.new("L", (W, H), 0)
    wd = ImageDraw.Draw(wins)
    for x, y in lights:
        wd.rectangle((x, y, x + 3 * scale / 0.78, y + 6 * scale / 0.78), fill=window_strength)
    img = add_light(img, (255, 170, 70), wins)
    img = add_light(img, (255, 120, 30), wins.filter(ImageFilter.GaussianBlur(5)).point(lambda v: min(255, v * 2)))
    return img


def pine_trees(img, outline, rng, colour, keep):
    """Dark conifers standing on a skyline where keep(x) says so."""
    W, H = img.size
    ss = 2
    big = Image.new("L", (W * ss, H * ss), 0)
    d = ImageDraw.Draw(big)
    for x, y in outline:
        for _ in range(3):
            tx = x + rng.uniform(-6, 6)
            if not keep(tx) or rng.random() < 0.35:
                continue
            h = rng.uniform(30, 90)
            w = h * rng.uniform(0.26, 0.36)
            base = y + rng.uniform(4, 14)
            tiers = 4
            for t in range(tiers):
                ty = base - h * t / tiers * 0.8
                tw = w * (1 - t / (tiers + 1))
                d.polygon([((tx - tw / 2) * ss, ty * ss), ((tx + tw / 2) * ss, ty * ss), (tx * ss, (ty - h * 0.45) * ss)], fill=255)
            d.rectangle(((tx - 1.5) * ss, (base - 4) * ss, (tx + 1.5) * ss, (base + 6) * ss), fill=255)
    mask = big.resize((W, H), Image.Resampling.LANCZOS)
    return paint(img, colour, mask)


def make_background():
    W, H = BG_W, BG_H
    rng = random.Random(20240611)

    # Night sky: deep blue-green overhead, dusky violet, then the warm band at the horizon.
    img = vertical_gradient((W, H), [
        (0.00, (4, 8, 16)),
        (0.22, (8, 20, 32)),
        (0.42, (18, 38, 52)),
        (0.54, (46, 46, 66)),
        (0.62, (118, 70, 58)),
        (0.68, (170, 96, 48)),
        (0.76, (60, 36, 34)),
        (1.00, (10, 10, 14)),
    ])

    # Nebula veils in the upper sky, fading towards the horizon.
    fade = vertical_gradient((W, H), [(0.0, (150, 150, 150)), (0.35, (110, 110, 110)), (0.6, (0, 0, 0)), (1.0, (0, 0, 0))]).convert("L")
    n1 = value_noise((W, H), (5, 4), rng.randrange(1 << 30), octaves=5)
    n1 = n1.point(lambda v: max(0, min(255, (v - 118) * 5)))
    img = add_light(img, (40, 120, 130), ImageChops.multiply(n1, fade))
    n2 = value_noise((W, H), (4, 3), rng.randrange(1 << 30), octaves=5)
    n2 = n2.point(lambda v: max(0, min(255, (v - 128) * 4)))
    img = add_light(img, (90, 50, 120), ImageChops.multiply(n2, fade))

    # Stars: dense and faint overhead, a few bright ones with a halo.
    stars = Image.new("L", (W, H), 0)
    sd = ImageDraw.Draw(stars)
    for _ in range(2600):
        y = int((rng.random() ** 1.7) * H * 0.62)
        x = rng.randrange(W)
        b = int(60 + 195 * rng.random() ** 3 * (1 - y / (H * 0.7)))
        sd.point((x, y), fill=b)
    bright = Image.new("L", (W, H), 0)
    bd = ImageDraw.Draw(bright)
    for _ in range(70):
        x, y = rng.randrange(W), int((rng.random() ** 1.5) * H * 0.5)
        r = rng.uniform(1.2, 2.4)
        bd.ellipse((x - r, y - r, x + r, y + r), fill=255)
    halo = bright.filter(ImageFilter.GaussianBlur(6)).point(lambda v: min(255, v * 3))
    img = add_light(img, (210, 230, 255), ImageChops.add(stars, bright))
    img = add_light(img, (120, 160, 220), halo)

    # A ringed planet in the upper right.
    img = draw_planet(img, (int(W * 0.80), int(H * 0.25)), 150)

    # The glow of the horizon behind the citadel.
    glow_c = (W * 0.50, H * 0.63)
    img = add_light(img, (255, 130, 40), radial_mask((W, H), glow_c, (W * 0.7, H * 0.36), power=1.8, strength=0.85))
    img = add_light(img, (255, 190, 110), radial_mask((W, H), glow_c, (W * 0.26, H * 0.13), power=1.6, strength=0.9))

    # Soft rays fanning up from the glow.
    rays = Image.new("L", (W, H), 0)
    rd = ImageDraw.Draw(rays)
    for i in range(9):
        a = math.radians(-160 + i * 17.5 + rng.uniform(-4, 4))
        spread = math.radians(rng.uniform(1.5, 3.5))
        far = W * 1.2
        p1 = (glow_c[0] + far * math.cos(a - spread), glow_c[1] + far * math.sin(a - spread))
        p2 = (glow_c[0] + far * math.cos(a + spread), glow_c[1] + far * math.sin(a + spread))
        rd.polygon([glow_c, p1, p2], fill=int(rng.uniform(70, 120)))
    rays = rays.filter(ImageFilter.GaussianBlur(22))
    rays = ImageChops.multiply(rays, radial_mask((W, H), glow_c, (W * 0.9, H * 0.75), power=1.2))
    img = add_light(img, (255, 170, 90), rays)

    # Mountain ranges from far to near: each darker, with mist at its feet and a rim of glow.
    def range_layer(img, outline, top_colour, foot_colour, y_top, y_foot, rim_strength, rim_px):
        m = silhouette_mask((W, H), outline)
        shade = vertical_gradient((W, H), [(0.0, top_colour), (y_top, top_colour), (y_foot, foot_colour), (1.0, foot_colour)])
        img = Image.composite(shade, img, m)
        lit = radial_mask((W, H), glow_c, (W * 0.62, H * 0.4), power=1.0, strength=rim_strength)
        return add_light(img, (255, 150, 70), ImageChops.multiply(rim(m, rim_px, 1.2), lit)), m

    def mist(img, seed, y0, y1, colour):
        veil = value_noise((W, H), (9, 3), seed, octaves=3)
        band = vertical_gradient((W, H), [(0.0, (0,) * 3), (y0, (0,) * 3), ((y0 + y1) / 2, (150,) * 3), (y1, (0,) * 3), (1.0, (0,) * 3)]).convert("L")
        return add_light(img, colour, ImageChops.multiply(veil, band))

    img, _ = range_layer(img, ridge(rng, W, H * 0.555, H * 0.11, 0.6), (84, 70, 96), (150, 100, 96), 0.46, 0.64, 0.9, 3)
    img = mist(img, rng.randrange(1 << 30), 0.56, 0.66, (170, 110, 100))
    img, _ = range_layer(img, ridge(rng, W, H * 0.62, H * 0.075, 0.62), (56, 46, 66), (110, 76, 80), 0.55, 0.70, 0.8, 3)
    img = mist(img, rng.randrange(1 << 30), 0.61, 0.70, (150, 100, 96))

    # Light scattered in the air in front of the far ranges.
    img = add_light(img, (255, 140, 60), radial_mask((W, H), glow_c, (W * 0.45, H * 0.2), power=1.6, strength=0.45))

    # A far, hazy outpost, then the citadel on its crag, dark against the glow, windows lit.
    cit_ground = H * 0.655
    img = draw_citadel(img, W * 0.22, H * 0.622, 0.32, rng, (92, 66, 80), 110, count=5, spread=120, tallest=300)
    img = draw_citadel(img, W * 0.50, cit_ground, 0.78, rng, (34, 28, 40), 255)

    # The beacon: a beam of light rising from the central spire.
    spire_top = (W * 0.50, cit_ground - (520 + 260) * 0.78)
    beam = Image.new("L", (W, H), 0)
    bd = ImageDraw.Draw(beam)
    bd.polygon([(spire_top[0] - 3, spire_top[1]), (spire_top[0] + 3, spire_top[1]), (spire_top[0] + 26, 0), (spire_top[0] - 26, 0)], fill=170)
    beam = beam.filter(ImageFilter.GaussianBlur(10))
    beam = ImageChops.multiply(beam, vertical_gradient((W, H), [(0.0, (40,) * 3), (spire_top[1] / H, (255,) * 3), (1.0, (255,) * 3)]).convert("L"))
    img = add_light(img, (255, 200, 130), beam)
    img = add_light(img, (255, 220, 160), radial_mask((W, H), spire_top, (90, 90), power=2.5, strength=0.9))

    # Middle range crossing in front of the citadel's feet, then the near cliffs framing the view.
    img, _ = range_layer(img, ridge(rng, W, H * 0.715, H * 0.045, 0.6), (24, 22, 30), (50, 40, 48), 0.67, 0.79, 0.7, 2)
    img = mist(img, rng.randrange(1 << 30), 0.70, 0.80, (110, 84, 90))
    near = ridge(rng, W, H * 0.80, H * 0.035, 0.62)
    near = [(x, y - H * 0.17 * (abs(x - W / 2) / (W / 2)) ** 2.2) for x, y in near]
    img = pine_trees(img, near, rng, (13, 15, 19), lambda x: abs(x - W / 2) > W * 0.3)
    img, _ = range_layer(img, near, (13, 15, 19), (20, 20, 26), 0.62, 0.9, 0.5, 2)

    # Embers drifting up from the valley.
    motes = Image.new("L", (W, H), 0)
    md = ImageDraw.Draw(motes)
    for _ in range(220):
        x = rng.gauss(W * 0.5, W * 0.28)
        y = H * (0.25 + 0.6 * rng.random() ** 0.7)
        r = rng.uniform(0.8, 3.2) * (0.6 + y / H)
        md.ellipse((x - r, y - r, x + r, y + r), fill=int(rng.uniform(120, 255)))
    img = add_light(img, (255, 190, 110), motes)
    img = add_light(img, (255, 120, 30), motes.filter(ImageFilter.GaussianBlur(7)).point(lambda v: min(255, v * 3)))

    # Vignette.
    vig = radial_mask((W, H), (W / 2, H * 0.48), (W * 0.85, H * 0.85), power=0.9)
    vig = vig.point(lambda v: 110 + v * 145 // 255)
    img = ImageChops.multiply(img, Image.merge("RGB", (vig,) * 3))
    return img


def draw_planet(img, centre, radius):
    W, H = img.size
    s = radius * 4
    layer = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    c = s / 2
    ring_rx, ring_ry, ring_w = radius * 1.85, radius * 0.42, radius * 0.16

    def ring(alpha_front):
        m = Image.new("L", (s, s), 0)
        d = ImageDraw.Draw(m)
        for k in range(6):  # bands of the ring
            t = k / 5
            rx = lerp(ring_rx - ring_w, ring_rx + ring_w, t)
            ry = rx * ring_ry / ring_rx
            d.ellipse((c - rx, c - ry, c + rx, c + ry), outline=int(lerp(150, 60, t)), width=int(radius * 0.05))
        m = m.filter(ImageFilter.GaussianBlur(1.2))
        half = Image.new("L", (s, s), 0)
        hd = ImageDraw.Draw(half)
        if alpha_front:
            hd.rectangle((0, c, s, s), fill=255)
        else:
            hd.rectangle((0, 0, s, c), fill=255)
        return ImageChops.multiply(m, half)

    ring_colour = Image.new("RGBA", (s, s), (220, 190, 160, 255))
    back = ring(False)
    layer.paste(ring_colour, (0, 0), back)

    # The body: lit from the horizon glow (lower left), its far side in shadow.
    def disc_mask(dx, dy, r):
        big = Image.new("L", (s * 4, s * 4), 0)
        ImageDraw.Draw(big).ellipse(((c + dx - r) * 4, (c + dy - r) * 4, (c + dx + r) * 4, (c + dy + r) * 4), fill=255)
        return big.resize((s, s), Image.Resampling.LANCZOS)

    disc = disc_mask(0, 0, radius)
    body = vertical_gradient((s, s), [(0.0, (60, 110, 130)), (0.5, (110, 170, 180)), (1.0, (230, 190, 150))])
    bands = value_noise((s, s), (1, 9), 77, octaves=3).resize((s, s))
    body = ImageChops.multiply(body, Image.merge("RGB", (bands.point(lambda v: max(0, min(255, 110 + (v - 128) * 2 + 90))),) * 3))
    shadow = Image.new("L", (s, s), 0)
    ImageDraw.Draw(shadow).ellipse((c - radius * 0.35, c - radius * 1.7, c + radius * 1.9, c + radius * 0.55), fill=255)
    shadow = shadow.filter(ImageFilter.GaussianBlur(radius * 0.35))
    body = Image.composite(Image.new("RGB", (s, s), (10, 14, 22)), body, shadow.point(lambda v: v * 220 // 255))
    # A thin bright limb where the glow of the horizon lights the atmosphere.
    limb = ImageChops.subtract(disc, disc_mask(radius * 0.07, -radius * 0.09, radius))
    limb = limb.filter(ImageFilter.GaussianBlur(radius * 0.03))
    body = ImageChops.screen(body, ImageChops.multiply(Image.new("RGB", (s, s), (255, 190, 130)), Image.merge("RGB", (limb,) * 3)))
    layer.paste(body, (0, 0), disc)
    front = ring(True)
    layer.paste(ring_colour, (0, 0), front)

    layer = layer.rotate(-14, resample=Image.Resampling.BICUBIC, center=(c, c))
    halo = radial_mask((W, H), centre, (radius * 2.0, radius * 2.0), power=2.0, strength=0.35)
    img = add_light(img, (110, 150, 190), halo)
    out = img.convert("RGBA")
    out.alpha_composite(layer, (int(centre[0] - c), int(centre[1] - c)))
    return out.convert("RGB")


# ---------------------------------------------------------------- brand mark and icon

def emblem(size, ss=8):
    """The Kavrel crest: an orange crystal between two swept wings. RGBA, any size."""
    w, h = size
    W, H = w * ss, h * ss
    # Geometry in a 100 x 56 design space, scaled.
    k = W / 100.0
    ky = H / 56.0

    def P(points):
        return [(x * k, y * ky) for x, y in points]

    out = Image.new("RGBA", (W, H), (0, 0, 0, 0))

    def fill(poly, colours):
        mask = Image.new("L", (W, H), 0)
        ImageDraw.Draw(mask).polygon(P(poly), fill=255)
        grad = vertical_gradient((W, H), colours).convert("RGBA")
        out.paste(grad, (0, 0), mask)

    # Wings: three feathers a side, shortest nearest the crystal.
    light = [(0.0, (255, 255, 255)), (1.0, (196, 204, 214))]
    for side in (-1, 1):
        def mirror(pts):
            return [(50 + side * (x - 50), y) for x, y in pts]
        fill(mirror([(37, 30), (4, 8), (12, 22), (36, 36)]), light)
        fill(mirror([(36, 39), (10, 27), (17, 37), (36, 45)]), light)
        fill(mirror([(37, 47), (18, 41), (25, 48), (38, 52)]), light)

    # Crystal: a tall rhombus with an inner facet.
    fill([(50, 2), (65, 28), (50, 54), (35, 28)], [(0.0, (255, 178, 64)), (0.55, (255, 122, 0)), (1.0, (214, 82, 0))])
    fill([(50, 10), (58.5, 28), (50, 28)], [(0.0, (255, 236, 190)), (1.0, (255, 176, 80))])
    fill([(50, 28), (58.5, 28), (50, 46)], [(0.0, (236, 100, 0)), (1.0, (190, 64, 0))])
    return out.resize((w, h), Image.Resampling.LANCZOS)


def make_brand():
    img = emblem((100, 56))
    # Fully transparent pixels carry no colour, keeping the file small and stable.
    px = img.load()
    for y in range(img.height):
        for x in range(img.width):
            if px[x, y][3] == 0:
                px[x, y] = (0, 0, 0, 0)
    return img


def make_icon_image():
    """64x64 RGBA: the crest on a dark rounded tile."""
    s, ss = 64, 8
    tile = Image.new("RGBA", (s * ss, s * ss), (0, 0, 0, 0))
    mask = Image.new("L", tile.size, 0)
    ImageDraw.Draw(mask).rounded_rectangle((2 * ss, 2 * ss, 62 * ss, 62 * ss), radius=12 * ss, fill=255)
    grad = vertical_gradient(tile.size, [(0.0, (34, 46, 40)), (1.0, (12, 18, 15))]).convert("RGBA")
    tile.paste(grad, (0, 0), mask)
    tile = tile.resize((s, s), Image.Resampling.LANCZOS)
    mark = emblem((56, 32))
    tile.alpha_composite(mark, (4, 17))
    return tile


def ico_bytes(img):
    """One 64x64 32-bit image as ICONDIR + ICONDIRENTRY + BITMAPINFOHEADER + BGRA + AND mask."""
    w, h = img.size
    assert (w, h) == (64, 64)
    px = img.load()
    xor = bytearray()
    for y in range(h - 1, -1, -1):  # bottom-up
        for x in range(w):
            r, g, b, a = px[x, y]
            xor += bytes((b, g, r, a))
    row_bytes = ((w + 31) // 32) * 4
    and_mask = bytearray()
    for y in range(h - 1, -1, -1):
        row = bytearray(row_bytes)
        for x in range(w):
            if px[x, y][3] == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        and_mask += row
    header = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, len(xor) + len(and_mask), 0, 0, 0, 0)
    image = header + bytes(xor) + bytes(and_mask)
    icondir = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", w, h, 0, 0, 1, 32, len(image), 6 + 16)
    data = icondir + entry + image
    assert len(data) == 16958
    return data


# ---------------------------------------------------------------- SVG documents

def num(v):
    s = f"{v:.4f}".rstrip("0").rstrip(".")
    return "0" if s in ("-0", "") else s


def poly_d(points):
    """Absolute path data for a closed polygon."""
    head = f"M{num(points[0][0])} {num(points[0][1])}"
    body = "".join(f"L{num(x)} {num(y)}" for x, y in points[1:])
    return head + body + "Z"


def wordmark_svg():
    """KAVREL in geometric capitals built from bars and arcs."""
    T, B = 2.2, 13.37          # cap top and baseline
    t = 2.05                   # stroke weight
    mid = (T + B) / 2
    widths = {"K": 8.0, "A": 9.3, "V": 9.3, "R": 8.1, "E": 6.9, "L": 6.5}
    word = "KAVREL"
    total = 52.9111
    # Diagonals leave more air than stems: pairs with them sit closer.
    kerning = {"KA": -0.35, "AV": -1.05, "VR": -0.25}
    pairs = [word[i:i + 2] for i in range(len(word) - 1)]
    gap = (total - sum(widths[c] for c in word) - sum(kerning.get(p, 0) for p in pairs)) / len(pairs)
    paths = []
    x = 0.0
    for i, ch in enumerate(word):
        w = widths[ch]
        d = ""
        if ch == "K":
            d += poly_d([(x, T), (x + t, T), (x + t, B), (x, B)])
            # Upper arm and lower leg meet the stem at its middle.
            d += poly_d([(x + t, mid - 1.45), (x + w - 2.5, T), (x + w, T), (x + t + 0.9, mid + 0.35), (x + t, mid + 0.35)])
            d += poly_d([(x + t + 1.6, mid - 0.9), (x + w, B), (x + w - 2.45, B), (x + t + 0.1, mid + 0.9)])
        elif ch == "A":
            half = t * 1.25 / 2
            cx = x + w / 2
            d += poly_d([(x, B), (cx - half, T), (cx + half, T), (x + w, B), (x + w - t * 1.22, B),
                         (cx, T + 2.95), (x + t * 1.22, B)])
            d += poly_d([(x + 2.7, B - 3.9), (x + w - 2.7, B - 3.9), (x + w - 2.25, B - 2.25), (x + 2.25, B - 2.25)])
        elif ch == "V":
            half = t * 1.25 / 2
            cx = x + w / 2
            d += poly_d([(x, T), (x + t * 1.22, T), (cx, B - 2.95), (x + w - t * 1.22, T), (x + w, T),
                         (cx + half, B), (cx - half, B)])
        elif ch == "R":
            bowl_b = mid + 0.95
            r = (bowl_b - T) / 2
            ri = r - t
            xr = x + w - r
            d += poly_d([(x, T), (x + t, T), (x + t, B), (x, B)])
            # Bowl: outer contour clockwise, the counter anticlockwise.
            d += (f"M{num(x + t / 2)} {num(T)}H{num(xr)}A{num(r)} {num(r)} 0 0 1 {num(xr)} {num(bowl_b)}"
                  f"H{num(x + t / 2)}Z")
            d += (f"M{num(x + t)} {num(T + t)}V{num(bowl_b - t)}H{num(xr)}"
                  f"A{num(ri)} {num(ri)} 0 0 0 {num(xr)} {num(T + t)}Z")
            d += poly_d([(xr - 1.9, bowl_b - 0.4), (xr + 0.35, bowl_b - 0.4), (x + w, B), (x + w - 2.35, B)])
        elif ch == "E":
            d += poly_d([(x, T), (x + w, T), (x + w, T + t), (x + t, T + t), (x + t, mid - t / 2),
                         (x + w - 0.9, mid - t / 2), (x + w - 0.9, mid + t / 2), (x + t, mid + t / 2),
                         (x + t, B - t), (x + w, B - t), (x + w, B), (x, B)])
        elif ch == "L":
            d += poly_d([(x, T), (x + t, T), (x + t, B - t), (x + w, B - t), (x + w, B), (x, B)])
        paths.append(d)
        x += w + gap + (kerning.get(word[i:i + 2], 0) if i + 1 < len(word) else 0)
    body = "\n".join(f'  <path d="{d}"/>' for d in paths)
    return ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 52.9111 15.5726">\n'
            f'<g fill="#fff">\n{body}\n</g>\n</svg>\n')


HOVER_TILE = '  <rect width="30" height="30" rx="4" fill="#fff" opacity="0.1"/>\n'
MINIMIZE = '  <rect x="8" y="14.5" width="14" height="2" fill="#fff"/>\n'
# Two 18 x 2 bars turned about the crossing point (15, 15.5): the ends reach 15 +- 9 cos 45.
CLOSE = ('  <g fill="#fff">\n'
         '    <rect x="6" y="14.5" width="18" height="2" transform="rotate(45 15 15.5)"/>\n'
         '    <rect x="6" y="14.5" width="18" height="2" transform="rotate(-45 15 15.5)"/>\n'
         '  </g>\n')


def icon_svg(body, hovered):
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="30" height="30" viewBox="0 0 30 30">\n'
            + (HOVER_TILE if hovered else "") + body + '</svg>\n')


# ---------------------------------------------------------------- output

def encode_png(img):
    buf = io.BytesIO()
    img.save(buf, "PNG", optimize=True)
    return buf.getvalue()


def encode_jpeg(img):
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=85, optimize=True, progressive=False, subsampling="4:2:0")
    return buf.getvalue()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src", "ui", "assets")
    os.makedirs(out_dir, exist_ok=True)
    files = {
        "background.jpg": encode_jpeg(make_background()),
        "brand.png": encode_png(make_brand()),
        "launcher.ico": ico_bytes(make_icon_image()),
        "wordmark.svg": wordmark_svg().encode(),
        "icon_minimize.svg": icon_svg(MINIMIZE, False).encode(),
        "icon_minimize_hover.svg": icon_svg(MINIMIZE, True).encode(),
        "icon_close.svg": icon_svg(CLOSE, False).encode(),
        "icon_close_hover.svg": icon_svg(CLOSE, True).encode(),
    }
    for name, data in files.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
