"""png_to_bmp.py PNG WIDTH HEIGHT DEPTH OUT.bmp: flatten onto pure black and write an uncompressed BMP."""
import sys

from PIL import Image


def main():
    png, width, height, depth, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    picture = Image.open(png).convert("RGBA")
    if picture.size != (width, height):
        sys.exit(f"{png}: rendered {picture.size}, expected {(width, height)}")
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
        sys.exit(f"{png}: depth {depth} is neither 8 nor 24")


if __name__ == "__main__":
    main()
