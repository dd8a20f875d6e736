// The text parser's primitives, applied in an order the input chooses, and the text-to-number
// conversions with their round trips through the number formatters.
#include "foundation/Exception.h"
#include "foundation/Parser.h"
#include "foundation/StringUtils.h"
#include "fuzz/FuzzCheck.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace
{

// One primitive; returns whether it succeeded. Failure must leave the position alone, success
// must stay within the text (and consume something, for the primitives that need a token).
bool applyPrimitive(Parser& p, uint8_t op, const std::string& text)
{
	const uint64_t before = p.pos;
	bool ok = false;
	bool must_consume = true;
	switch(op % 13)
	{
	case 0:
		p.skipWhitespace();
		ok = true;
		must_consume = false;
		break;
	case 1:
		ok = p.matchLiteral("true");
		break;
	case 2:
		ok = p.matchString(std::string_view(text).substr(0, 3));
		must_consume = false; // an empty string matches
		break;
	case 3:
	{
		std::string_view v;
		ok = p.readLetters(v);
		if(ok) FUZZ_CHECK(v.size() == p.pos - before);
		break;
	}
	case 4:
	{
		std::string_view v;
		ok = p.readIdentifier(v);
		if(ok) FUZZ_CHECK(v.size() == p.pos - before);
		break;
	}
	case 5:
	{
		std::string_view v;
		ok = p.readNonWhitespace(v);
		if(ok) FUZZ_CHECK(v.size() == p.pos - before);
		break;
	}
	case 6:
	{
		uint32_t x;
		ok = p.readUInt32(x);
		if(ok) FUZZ_CHECK(StringUtils::textToUInt64(text.substr(before, p.pos - before)) == x);
		break;
	}
	case 7:
	{
		uint64_t x;
		ok = p.readUInt64(x);
		if(ok) FUZZ_CHECK(StringUtils::textToUInt64(text.substr(before, p.pos - before)) == x);
		break;
	}
	case 8:
	{
		int32_t x;
		ok = p.readInt32(x);
		break;
	}
	case 9:
	{
		int64_t x;
		ok = p.readInt64(x);
		break;
	}
	case 10:
	{
		double x;
		ok = p.readDouble(x);
		if(ok) FUZZ_CHECK(!std::isnan(x));
		break;
	}
	case 11:
	{
		float x;
		ok = p.readFloat(x);
		if(ok) FUZZ_CHECK(!std::isnan(x));
		break;
	}
	default:
		ok = p.matchLiteral("");
		FUZZ_CHECK(ok);
		must_consume = false;
		break;
	}
	FUZZ_CHECK(p.pos <= p.text_size);
	if(ok)
		FUZZ_CHECK(p.pos >= before && (!must_consume || p.pos > before));
	else
		FUZZ_CHECK(p.pos == before);
	return ok;
}

void numberText(const std::string& s)
{
	try
	{
		(void)StringUtils::textToInt(s);
	}
	catch(quelm::Exception&)
	{
	}
	try
	{
		const double x = StringUtils::textToDouble(s);
		if(std::isfinite(x)) FUZZ_CHECK(StringUtils::textToDouble(StringUtils::formatDoubleShortest(x)) == x);
	}
	catch(quelm::Exception&)
	{
	}
	try
	{
		const uint64_t x = StringUtils::textToUInt64(s);
		FUZZ_CHECK(StringUtils::textToUInt64(StringUtils::formatUInt64(x)) == x);
	}
	catch(quelm::Exception&)
	{
	}
	try
	{
		const uint64_t x = StringUtils::hexTextToUInt64(s);
		FUZZ_CHECK(StringUtils::hexTextToUInt64(StringUtils::formatUInt64Hex(x)) == x);
	}
	catch(quelm::Exception&)
	{
	}
	try
	{
		(void)StringUtils::hexToBytes(s);
	}
	catch(quelm::Exception&)
	{
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if(size == 0) return 0;
	const size_t num_ops = std::min<size_t>(data[0] % 16 + 1, size - 1);
	const uint8_t* ops = data + 1;
	const std::string text((const char*)data + 1 + num_ops, size - 1 - num_ops);

	Parser p(text.data(), text.size());
	size_t step = 0;
	bool progress = false;
	while(p.notEOF() && step < 4096)
	{
		const uint64_t before = p.pos;
		if(num_ops > 0) applyPrimitive(p, ops[step % num_ops], text);
		progress = progress || p.pos != before;
		++step;
		if(num_ops == 0 || step % num_ops == 0)
		{
			if(!progress) ++p.pos; // step over a byte no primitive wanted, as callers do
			progress = false;
		}
	}
	// At the end every primitive fails, but an empty string match.
	p.pos = p.text_size;
	for(uint8_t op = 1; op < 12; ++op)
		FUZZ_CHECK(!applyPrimitive(p, op, text) || (op == 2 && text.empty()));

	numberText(text);

	// The shortest text of any double reads back to the same double.
	if(size >= 8)
	{
		double x;
		std::memcpy(&x, data + size - 8, 8);
		if(std::isfinite(x)) FUZZ_CHECK(StringUtils::textToDouble(StringUtils::formatDoubleShortest(x)) == x);
	}
	return 0;
}
