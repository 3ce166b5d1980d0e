"""animate.py FRAMES_DIR OUT.png [--fps N] [--every K]: the numbered frames (frame_00000.png, ...) that
`gauge_host panel --recording` writes, as one animated PNG that loops, shown at N frames a second (default 10)
after keeping every K-th frame (default 1).

The frames share one 256-colour palette, made from frames spread over the flight, without dithering: the gauges'
art has few colours, and an indexed animation is a quarter the size of a full-colour one."""
import argparse
import glob
import os
import sys

from PIL import Image

PALETTE_SAMPLES = 6


def shared_palette(frames):
    """One palette for the whole flight, from a few frames spread over it, stacked into one picture."""
    picks = [frames[round(i * (len(frames) - 1) / (PALETTE_SAMPLES - 1))] for i in range(PALETTE_SAMPLES)]
    width, height = picks[0].size
    stack = Image.new("RGB", (width, height * len(picks)))
    for row, frame in enumerate(picks):
        stack.paste(frame, (0, row * height))
    return stack.quantize(colors=256, method=Image.Quantize.FASTOCTREE, dither=Image.Dither.NONE)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("frames")
    parser.add_argument("out")
    parser.add_argument("--fps", type=float, default=10.0)
    parser.add_argument("--every", type=int, default=1)
    args = parser.parse_args()
    if args.fps <= 0 or args.every < 1:
        sys.exit("animate.py: --fps must be above 0 and --every at least 1")
    names = sorted(glob.glob(os.path.join(args.frames, "frame_[0-9][0-9][0-9][0-9][0-9].png")))[:: args.every]
    if not names:
        sys.exit(f"animate.py: no frame_NNNNN.png in {args.frames}")
    frames = [Image.open(name).convert("RGB") for name in names]
    palette = shared_palette(frames)
    indexed = [frame.quantize(palette=palette, dither=Image.Dither.NONE) for frame in frames]
    indexed[0].save(args.out, save_all=True, append_images=indexed[1:], format="PNG", loop=0,
                    duration=round(1000 * args.every / args.fps))
    print(f"animate.py: {len(frames)} frames, {os.path.getsize(args.out) // 1024} KiB in {args.out}")


if __name__ == "__main__":
    main()
