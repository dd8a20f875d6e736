/*
 * Converts bytes to Base64 text and back, three bytes to four characters at a time, through one
 * alphabet string and a reverse table derived from it at compile time. Decoding treats the last
 * quartet apart from the others, because only there may '=' stand for missing bytes.
 */
#include "foundation/Base64.h"

#include "foundation/Exception.h"

#include <array>

namespace
{

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One above the largest digit value, 63, so it occupies a bit no valid digit uses; OR-ing several
// looked-up values therefore reveals whether one was invalid.
inline constexpr uint8_t INVALID = 64; // every byte outside the alphabet, '=' included

constexpr std::array<uint8_t, 256> makeDecodeTable()
{
	std::array<uint8_t, 256> table{};
	for(auto& v : table)
		v = INVALID;
	for(int i = 0; i < 64; ++i)
		table[(uint8_t)alphabet[i]] = (uint8_t)i;
	return table;
}

constexpr std::array<uint8_t, 256> decode_table = makeDecodeTable();

} // namespace

void Base64::encode(const void* data_, size_t length, std::string& out)
{
	const uint8_t* data = static_cast<const uint8_t*>(data_);
	// Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
	out.resize((length + 2) / 3 * 4);
	size_t o = 0;
	for(size_t i = 0; i < length; i += 3)
	{
		const size_t remaining = length - i;
		const uint32_t b0 = data[i];
		const uint32_t b1 = remaining > 1 ? data[i + 1] : 0;
		const uint32_t b2 = remaining > 2 ? data[i + 2] : 0;
		out[o++] = alphabet[b0 >> 2];
		// The single byte 'M' (77) gives 77 >> 2 = 19, 'T', then (77 & 3) << 4 = 16, 'Q', and two
		// '=': "TQ==".
		out[o++] = alphabet[((b0 & 3) << 4) | (b1 >> 4)];
		out[o++] = remaining > 1 ? alphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
		out[o++] = remaining > 2 ? alphabet[b2 & 63] : '=';
	}
}

void Base64::decode(std::string_view text, std::vector<uint8_t>& out)
{
	const size_t n = text.size();
	if(n % 4 != 0) throw quelm::Exception("Invalid length");
	// Must return here: the code below reads text[n - 1] and computes num_quartets - 1, which
	// would wrap for empty text.
	if(n == 0)
	{
		out.clear();
		return;
	}

	size_t out_size = n / 4 * 3;
	if(text[n - 1] == '=') out_size--;
	if(text[n - 2] == '=') out_size--;
	out.resize(out_size);

	const size_t num_quartets = n / 4;
	// Stops before the last quartet, so '=' in an earlier one looks up as INVALID and throws.
	for(size_t q = 0; q + 1 < num_quartets; ++q)
	{
		// The cast keeps the index in 0..255 where char is signed.
		const uint32_t v0 = decode_table[(uint8_t)text[4 * q]];
		const uint32_t v1 = decode_table[(uint8_t)text[4 * q + 1]];
		const uint32_t v2 = decode_table[(uint8_t)text[4 * q + 2]];
		const uint32_t v3 = decode_table[(uint8_t)text[4 * q + 3]];
		if((v0 | v1 | v2 | v3) & INVALID) throw quelm::Exception("Invalid character");
		const uint32_t bits = (v0 << 18) | (v1 << 12) | (v2 << 6) | v3;
		out[3 * q] = (uint8_t)(bits >> 16);
		out[3 * q + 1] = (uint8_t)(bits >> 8);
		out[3 * q + 2] = (uint8_t)bits;
	}

	// The last quartet: its third and fourth characters may be '=' (zero bits).
	const size_t last = n - 4;
	const uint32_t v0 = decode_table[(uint8_t)text[last]];
	const uint32_t v1 = decode_table[(uint8_t)text[last + 1]];
	if((v0 | v1) & INVALID) throw quelm::Exception("Invalid character");
	uint32_t tail[2];
	for(int i = 0; i < 2; ++i)
	{
		const char c = text[last + 2 + i];
		if(c == '=')
			tail[i] = 0;
		else
		{
			tail[i] = decode_table[(uint8_t)c];
			if(tail[i] == INVALID) throw quelm::Exception("Invalid character");
		}
	}
	const uint32_t bits = (v0 << 18) | (v1 << 12) | (tail[0] << 6) | tail[1];
	const uint8_t bytes[3] = {(uint8_t)(bits >> 16), (uint8_t)(bits >> 8), (uint8_t)bits};
	const size_t base = 3 * (num_quartets - 1);
	// out_size cuts off the bytes that padding stood for: "TQ==" has out_size 3 - 2 = 1, so only
	// 'M' is stored.
	for(size_t i = 0; i < 3 && base + i < out_size; ++i)
		out[base + i] = bytes[i];
}
