"""png_to_bmp.py PNG WIDTH HEIGHT DEPTH OUT.bmp [SOURCE]: flatten onto pure black and write an uncompressed BMP.

The PNG must already be WIDTH x HEIGHT; SOURCE names the drawing it was rendered from in the message if not."""
import sys

from PIL import Image


def main():
    png, width, height, depth, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    source = sys.argv[6] if len(sys.argv) > 6 else png
    picture = Image.open(png).convert("RGBA")
    if picture.size != (width, height):
        drawn = "x".join(map(str, picture.size))
        sys.exit(f"{source}: drawn {drawn}, but its bitmap is listed as {width}x{height}; "
                 "draw it at the listed size or correct the list")
    # Anything the SVG leaves uncovered is pure black, the panel's transparent colour.
    flat = Image.new("RGBA", picture.size, (0, 0, 0, 255))
    flat.alpha_composite(picture)
    rgb = flat.convert("RGB")
    if depth == 24:
        rgb.save(out, "BMP")
    elif depth == 8:
        indexed = rgb.quantize(colors=256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
        palette = indexed.getpalette()[: 256 * 3]
        palette += [0] * (256 * 3 - len(palette))
        indexed.putpalette(palette)
        indexed.save(out, "BMP")
    else:
        sys.exit(f"{source}: depth {depth} is neither 8 nor 24")


if __name__ == "__main__":
    main()
