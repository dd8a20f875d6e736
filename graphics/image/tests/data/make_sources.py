# Writes the uncompressed TGA sources of the texture fixtures: rgb256.tga, rgba256.tga, rgb16.tga,
# rgba16.tga (smooth colour and alpha waves, so that block compression keeps them close).
import math
import struct


def tga(path, size, channels):
    header = struct.pack('<BBBHHBHHHHBB', 0, 0, 2, 0, 0, 0, 0, 0, size, size, channels * 8,
                         0x20 | (8 if channels == 4 else 0))
    pixels = bytearray()
    for y in range(size):
        for x in range(size):
            r = int(127.5 + 127 * math.sin(x / 17.0))
            g = int(127.5 + 127 * math.cos(y / 23.0))
            b = (x * y) // 256 % 256
            a = int(127.5 + 127 * math.sin((x + y) / 31.0))
            pixels += bytes([b, g, r] + ([a] if channels == 4 else []))
    with open(path, 'wb') as f:
        f.write(header + pixels)


for size in (256, 16):
    tga('rgb%d.tga' % size, size, 3)
    tga('rgba%d.tga' % size, size, 4)


# The raw KTX 2 levels, 16 x 16 and two smaller levels: byte j of level i of the file for vkFormat
# f is (f * 31 + i * 71 + j * 13 + (j >> 3) * 5) & 0xff, which the tests recompute.
for fmt, name, block in ((131, 'bc1', 8), (137, 'bc3', 16)):
    for level, blocks in enumerate((16, 4, 1)):
        n = blocks * block
        data = bytes((fmt * 31 + level * 71 + j * 13 + (j >> 3) * 5) & 0xff for j in range(n))
        with open('%s_l%d.bin' % (name, level), 'wb') as f:
            f.write(data)
