// Writes the KTX 2 fixtures with ktx-parse 2.0.0 from the level files in the given folder
// (commands in README.md): node make_ktx2.mjs <folder>
import { createDefaultContainer, write, KHR_SUPERCOMPRESSION_ZSTD, KHR_SUPERCOMPRESSION_NONE } from 'ktx-parse';
import { readFileSync, writeFileSync } from 'node:fs';

const dir = process.argv[2];
const bytes = (name) => new Uint8Array(readFileSync(`${dir}/${name}`));

function container(vkFormat, scheme, levels) {
	const c = createDefaultContainer();
	c.vkFormat = vkFormat;
	c.pixelWidth = 16;
	c.pixelHeight = 16;
	c.pixelDepth = 0;
	c.layerCount = 0;
	c.faceCount = 1;
	c.supercompressionScheme = scheme;
	c.levelCount = levels.length;
	c.levels = levels.map(([data, raw]) => ({ levelData: bytes(data), uncompressedByteLength: readFileSync(`${dir}/${raw}`).length }));
	return c;
}

writeFileSync(`${dir}/ktx2_bc1_zstd.ktx2`, write(container(131, KHR_SUPERCOMPRESSION_ZSTD,
	[['bc1_l0.zst', 'bc1_l0.bin'], ['bc1_l1.zst', 'bc1_l1.bin'], ['bc1_l2.zst', 'bc1_l2.bin']])));
writeFileSync(`${dir}/ktx2_bc1_zstd_no_content_size.ktx2`, write(container(131, KHR_SUPERCOMPRESSION_ZSTD,
	[['bc1_l0.zst', 'bc1_l0.bin'], ['bc1_l1_nosize.zst', 'bc1_l1.bin'], ['bc1_l2.zst', 'bc1_l2.bin']])));
writeFileSync(`${dir}/ktx2_bc3.ktx2`, write(container(137, KHR_SUPERCOMPRESSION_NONE,
	[['bc3_l0.bin', 'bc3_l0.bin'], ['bc3_l1.bin', 'bc3_l1.bin'], ['bc3_l2.bin', 'bc3_l2.bin']])));
