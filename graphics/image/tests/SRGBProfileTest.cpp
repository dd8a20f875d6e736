/*
 * Checks the profile bytes in srgb_profile in two ways: Little CMS parses them, and raw fields are
 * read at fixed offsets. The first two tests pin down the header, tag table and text records, so a
 * changed byte layout shows up even where the library would accept it. The last test ignores
 * layout and compares colour results with the library's own sRGB profile in both directions.
 */
#include "graphics/image/SRGBProfile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <lcms2.h>
#include <string>
#include <vector>

namespace
{

// ICC numbers are big-endian, so assembling the bytes by hand gives the same value on any host.
// The caller must keep offset + 3 inside the array.
uint32_t be32(size_t offset)
{
	const unsigned char* p = srgb_profile + offset;
	return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

std::string text(size_t offset, size_t n)
{
	return std::string((const char*)srgb_profile + offset, n);
}

// Owns the handle, so the profile is closed even when a failed ASSERT returns early from a test. A
// failed open leaves null, which the destructor skips.
struct Profile
{
	explicit Profile(cmsHPROFILE p) : p(p) {}
	~Profile()
	{
		if(p) cmsCloseProfile(p);
	}
	cmsHPROFILE p;
};

std::string mlucText(cmsHPROFILE p, cmsTagSignature sig)
{
	// The returned text object belongs to the profile, so it is not freed here.
	const cmsMLU* mlu = static_cast<const cmsMLU*>(cmsReadTag(p, sig));
	if(mlu == nullptr) return "<none>";
	char buf[256];
	cmsMLUgetASCII(mlu, "en", "US", buf, sizeof(buf));
	return buf;
}

} // namespace

TEST(SRGBProfileTest, HeaderFields)
{
	Profile p(cmsOpenProfileFromMem(srgb_profile, srgb_profile_size));
	ASSERT_NE(p.p, nullptr);
	EXPECT_DOUBLE_EQ(cmsGetProfileVersion(p.p), 4.3);
	EXPECT_EQ(cmsGetDeviceClass(p.p), cmsSigDisplayClass);
	EXPECT_EQ(cmsGetColorSpace(p.p), cmsSigRgbData);
	EXPECT_EQ(cmsGetPCS(p.p), cmsSigXYZData);
	EXPECT_EQ(cmsGetHeaderRenderingIntent(p.p), 0u);
	struct tm date;
	ASSERT_TRUE(cmsGetHeaderCreationDateTime(p.p, &date));
	// tm_year counts from 1900 and tm_mon from zero, so month 4 is May.
	EXPECT_EQ(date.tm_year, 2019 - 1900);
	EXPECT_EQ(date.tm_mon, 4);
	EXPECT_EQ(date.tm_mday, 28);
	EXPECT_EQ(date.tm_hour, 6);
	EXPECT_EQ(date.tm_min, 20);
	EXPECT_EQ(date.tm_sec, 39);

	EXPECT_EQ(be32(0), srgb_profile_size);
	EXPECT_EQ(text(4, 4), "lcms");  // preferred CMM
	EXPECT_EQ(text(40, 4), "MSFT"); // primary platform
	EXPECT_EQ(text(80, 4), "lcms"); // creator
	EXPECT_EQ(text(36, 4), "acsp");
	// D50 illuminant as s15Fixed16.
	EXPECT_EQ(be32(68), 0x0000F6D6u);
	// The stored number is the value times 65536: 0xF6D6 is 63190, about 0.9642, and 0x10000 is
	// exactly 1.
	EXPECT_EQ(be32(72), 0x00010000u);
	EXPECT_EQ(be32(76), 0x0000D32Du);

	EXPECT_EQ(mlucText(p.p, cmsSigProfileDescriptionTag), "sRGB built-in");
	EXPECT_EQ(mlucText(p.p, cmsSigCopyrightTag), "No copyright, use freely");
}

// The tag table in the file's own order, the three curves sharing one parametric curve and both
// texts NUL-terminated.
TEST(SRGBProfileTest, TagTable)
{
	const std::vector<std::string> expected = {"desc", "cprt", "wtpt", "chad", "rXYZ", "bXYZ",
	                                           "gXYZ", "rTRC", "gTRC", "bTRC", "chrm"};
	ASSERT_EQ(be32(128), expected.size());
	for(size_t i = 0; i < expected.size(); ++i)
	{
		SCOPED_TRACE(expected[i]);
		// Each 12-byte entry holds signature, offset and size, so entry 7 starts at 132 + 84 = 216
		// and its offset is at 220.
		EXPECT_EQ(text(132 + 12 * i, 4), expected[i]);
		const uint32_t offset = be32(132 + 12 * i + 4), size = be32(132 + 12 * i + 8);
		EXPECT_LE(offset + size, srgb_profile_size);
	}
	auto tag_offset = [&](size_t i) { return be32(132 + 12 * i + 4); };
	EXPECT_EQ(tag_offset(7), tag_offset(8));
	EXPECT_EQ(tag_offset(7), tag_offset(9));
	EXPECT_EQ(text(tag_offset(7), 4), "para");
	EXPECT_EQ(srgb_profile[tag_offset(7) + 9], 3); // function type 3

	// mluc records: length in bytes of UTF-16, the last unit zero.
	for(size_t i : {0u, 1u})
	{
		const uint32_t tag = tag_offset(i);
		EXPECT_EQ(text(tag, 4), "mluc");
		EXPECT_EQ(text(tag + 16, 4), "enUS");
		const uint32_t length = be32(tag + 20), start = be32(tag + 24);
		// Two bytes per unit: "sRGB built-in" has 13 characters plus the zero, so 14 units in 28
		// bytes.
		EXPECT_EQ(length / 2, i == 0 ? 14u : 25u);
		EXPECT_EQ(srgb_profile[tag + start + length - 1], 0);
		EXPECT_EQ(srgb_profile[tag + start + length - 2], 0);
	}
}

TEST(SRGBProfileTest, IdentityAgainstLittleCMSsRGB)
{
	Profile ours(cmsOpenProfileFromMem(srgb_profile, srgb_profile_size));
	Profile builtin(cmsCreate_sRGBProfile());
	ASSERT_NE(ours.p, nullptr);
	for(int direction = 0; direction < 2; ++direction)
	{
		cmsHTRANSFORM t = direction == 0 ? cmsCreateTransform(ours.p, TYPE_RGB_8, builtin.p, TYPE_RGB_8, 0, 0)
		                                 : cmsCreateTransform(builtin.p, TYPE_RGB_8, ours.p, TYPE_RGB_8, 0, 0);
		ASSERT_NE(t, nullptr);
		std::vector<uint8_t> in, out;
		// Steps of 5 reach both 0 and 255, giving 52 levels per channel and 140608 colours.
		for(int r = 0; r < 256; r += 5)
			for(int g = 0; g < 256; g += 5)
				for(int b = 0; b < 256; b += 5)
				{
					in.push_back((uint8_t)r);
					in.push_back((uint8_t)g);
					in.push_back((uint8_t)b);
				}
		out.resize(in.size());
		cmsDoTransform(t, in.data(), out.data(), (cmsUInt32Number)(in.size() / 3));
		cmsDeleteTransform(t);
		int worst = 0;
		for(size_t i = 0; i < in.size(); ++i)
			worst = std::max(worst, std::abs((int)in[i] - (int)out[i]));
		EXPECT_EQ(worst, 0) << "direction " << direction;
	}
}
