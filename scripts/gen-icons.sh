#!/usr/bin/env bash
# Draws the KELMARO DUDOD picture (a turntable with a green-gold-red label marked "KD" and a
# gold tone arm, on a dark desk tile) and writes every image made from it:
#   web/icon.png, web/kelmaro-logo.png            256 x 256 PNG with transparency
#   cmd/sound/resources/png/icon-<n>.png          n = 16 24 32 48 64 128 256
#   cmd/sound/resources/kelmaro.ico               7 images, 32-bit uncompressed bitmaps
# kelmaro.ico is embedded whole: windres builds the executable's icon group from it, and the
# installer writes the very same bytes as "kelmaro.ico" (iconTree()/kelmaroIco() in embed.h).
# Its layout is fixed: 6-byte header, 7 directory entries (16..256, planes 0, 32 bpp), then
# each image as a 40-byte header (height doubled) and bottom-up BGRA rows: 361,102 bytes.
# The outputs are committed; run this again only to change the picture.
set -euo pipefail
cd "$(dirname "$0")/.."
IM=/usr/bin/convert  # real ImageMagick 6 (another `convert` may come first on PATH)
[ -x "$IM" ] || IM="$(command -v magick || true)"
[ -n "$IM" ] || { echo "ImageMagick is needed (apt-get install imagemagick)" >&2; exit 1; }
FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
[ -f "$FONT" ] || FONT=DejaVu-Sans-Bold

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
res=cmd/sound/resources
mkdir -p "$res/png"

# The label: three bands in the sound system's colours, cut to a disc, "KD" across it.
"$IM" -size 440x440 xc:'#1f9d55' \
  -fill '#f2c230' -draw 'rectangle 0,147 440,293' \
  -fill '#d63a2f' -draw 'rectangle 0,294 440,440' \
  \( -size 440x440 xc:black -fill white -draw 'circle 220,220 220,0' \) \
  -alpha off -compose CopyOpacity -composite \
  -font "$FONT" -pointsize 200 -gravity center -fill '#120e0a' -stroke '#fff3c4' -strokewidth 6 \
  -annotate +0+6 'KD' "$tmp/label.png"

"$IM" -size 1024x1024 xc:none \
  -fill '#17130f' -stroke '#3a2f22' -strokewidth 10 -draw 'roundrectangle 20,20 1004,1004 190,190' \
  -fill '#0a0a0a' -stroke '#f2c230' -strokewidth 16 -draw 'circle 500,524 500,96' \
  -fill none -stroke '#262626' -strokewidth 5 \
  -draw 'circle 500,524 500,146' -draw 'circle 500,524 500,190' -draw 'circle 500,524 500,234' \
  -draw 'circle 500,524 500,278' \
  -stroke '#4a4a4a' -strokewidth 4 -draw 'arc 150,174 850,874 200,250' -draw 'arc 190,214 810,834 20,70' \
  "$tmp/label.png" -geometry +280+304 -compose Over -composite \
  -fill '#17130f' -stroke '#f2c230' -strokewidth 4 -draw 'circle 500,524 500,506' \
  -stroke none -fill '#5b5148' -draw 'circle 860,168 860,108' -fill '#2a241e' -draw 'circle 860,168 860,136' \
  -stroke '#f2c230' -strokewidth 30 -draw 'line 860,168 800,560' -draw 'line 800,560 700,690' \
  -stroke none -fill '#f2c230' -draw 'polygon 668,660 742,708 712,758 640,712' \
  -fill '#d63a2f' -draw 'rectangle 910,820 960,960' -fill '#f2c230' -draw 'rectangle 910,700 960,810' \
  -fill '#1f9d55' -draw 'rectangle 910,580 960,690' \
  "$tmp/big.png"

sizes=(16 24 32 48 64 128 256)
for n in "${sizes[@]}"; do
  "$IM" "$tmp/big.png" -filter Lanczos -resize "${n}x${n}" -depth 8 -define png:exclude-chunks=date,time \
    -strip "$res/png/icon-$n.png"
  "$IM" "$res/png/icon-$n.png" -flip -depth 8 "BGRA:$tmp/$n.bgra"
done
cp "$res/png/icon-256.png" web/icon.png
cp "$res/png/icon-256.png" web/kelmaro-logo.png

python3 - "$tmp" "$res/kelmaro.ico" "${sizes[@]}" <<'PY'
import struct, sys
tmp, out, sizes = sys.argv[1], sys.argv[2], [int(s) for s in sys.argv[3:]]
images = []
for n in sizes:
    pixels = open(f"{tmp}/{n}.bgra", "rb").read()
    assert len(pixels) == n * n * 4
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, n * n * 4, 0, 0, 0, 0)
    images.append(header + pixels)
data = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
for n, img in zip(sizes, images):
    data += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 0, 32, len(img), offset)
    offset += len(img)
data += b"".join(images)
open(out, "wb").write(data)
print(f"{out}: {len(data)} bytes")
PY
