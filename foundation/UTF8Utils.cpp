/*
 * Chooses one to four bytes by the size of the value; the lead byte marks the length and each
 * later byte carries six bits.
 */
#include "foundation/UTF8Utils.h"

std::string StringUtils::utf8FromCodePoint(uint32_t c)
{
	std::string s;
	if(c < 0x80)
		s.push_back((char)c);
	else if(c < 0x800)
	{
		s.push_back((char)(0xC0 | ((c >> 6) & 0x1F)));
		s.push_back((char)(0x80 | (c & 0x3F)));
	}
	else if(c <= 0xFFFF)
	{
		// For example, 0x20AC becomes E2 82 AC.
		s.push_back((char)(0xE0 | ((c >> 12) & 0x0F)));
		s.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
		s.push_back((char)(0x80 | (c & 0x3F)));
	}
	else
	{
		s.push_back((char)(0xF0 | ((c >> 18) & 0x07)));
		s.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
		s.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
		s.push_back((char)(0x80 | (c & 0x3F)));
	}
	return s;
}
