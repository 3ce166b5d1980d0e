// Pictures from the host come as QOI images ("the Quite OK Image format", which the host writes with Debian's
// libqoi): lossless, and quick enough both ways to be made and read sixty times a second. This reads one into
// RGBA rows for putImageData.
"use strict";

const QOI_HEADER_BYTES = 14;
const QOI_END_BYTES = 8;
const QOI_OP_RGB = 0xfe;
const QOI_OP_RGBA = 0xff;

// bytes: a Uint8Array holding the whole image. Returns {width, height, pixels: Uint8ClampedArray}.
function decodeQoi(bytes) {
  if (bytes.length < QOI_HEADER_BYTES + QOI_END_BYTES ||
      bytes[0] !== 0x71 || bytes[1] !== 0x6f || bytes[2] !== 0x69 || bytes[3] !== 0x66)
    throw new Error("the picture is not a QOI image");
  const word = (at) => ((bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]) >>> 0;
  const width = word(4);
  const height = word(8);
  const pixels = new Uint8ClampedArray(width * height * 4);
  // The 64 colours seen last, by their hash, as the format keeps them.
  const seen = new Uint8Array(64 * 4);
  const end = bytes.length - QOI_END_BYTES;
  let r = 0, g = 0, b = 0, a = 255;
  let run = 0;
  let p = QOI_HEADER_BYTES;
  for (let out = 0; out < pixels.length; out += 4) {
    if (run > 0) {
      run -= 1;
    } else if (p < end) {
      const op = bytes[p++];
      if (op === QOI_OP_RGB) {
        r = bytes[p++]; g = bytes[p++]; b = bytes[p++];
      } else if (op === QOI_OP_RGBA) {
        r = bytes[p++]; g = bytes[p++]; b = bytes[p++]; a = bytes[p++];
      } else {
        switch (op & 0xc0) {
          case 0x00: {  // a colour seen before
            const i = op * 4;
            r = seen[i]; g = seen[i + 1]; b = seen[i + 2]; a = seen[i + 3];
            break;
          }
          case 0x40:  // a small step of each channel
            r = (r + ((op >> 4) & 3) - 2) & 255;
            g = (g + ((op >> 2) & 3) - 2) & 255;
            b = (b + (op & 3) - 2) & 255;
            break;
          case 0x80: {  // a step of green, red and blue stepping with it
            const next = bytes[p++];
            const green = (op & 0x3f) - 32;
            r = (r + green - 8 + ((next >> 4) & 15)) & 255;
            g = (g + green) & 255;
            b = (b + green - 8 + (next & 15)) & 255;
            break;
          }
          default:  // the same colour again, up to 62 times
            run = op & 0x3f;
            break;
        }
      }
      const slot = ((r * 3 + g * 5 + b * 7 + a * 11) % 64) * 4;
      seen[slot] = r; seen[slot + 1] = g; seen[slot + 2] = b; seen[slot + 3] = a;
    }
    pixels[out] = r; pixels[out + 1] = g; pixels[out + 2] = b; pixels[out + 3] = a;
  }
  return { width, height, pixels };
}

// A picture message of the host: eight little-endian words (picture number, the picture's width and height, then
// x, y, width and height of the part it carries, and the part's form: 0 RGBA rows, 1 a QOI image), then the part.
const PICTURE_HEADER_BYTES = 32;
const PICTURE_RGBA = 0;
const PICTURE_QOI = 1;

function readPicture(buffer) {
  const words = new DataView(buffer, 0, PICTURE_HEADER_BYTES);
  const word = (i) => words.getUint32(i * 4, true);
  const [number, width, height, x, y, w, h, form] = [0, 1, 2, 3, 4, 5, 6, 7].map(word);
  let pixels = null;
  if (w > 0 && h > 0) {
    if (form === PICTURE_QOI) {
      const part = decodeQoi(new Uint8Array(buffer, PICTURE_HEADER_BYTES));
      if (part.width !== w || part.height !== h) throw new Error("the picture's part is not the size its header says");
      pixels = part.pixels;
    } else {
      pixels = new Uint8ClampedArray(buffer, PICTURE_HEADER_BYTES, w * h * 4);
    }
  }
  return { number, width, height, x, y, w, h, pixels };
}
