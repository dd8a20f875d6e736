// Parcel token metadata over loopback through the site's real handler: the figures, the members
// and their order as Debian's python3 json module reads them, and the failures.
#include "website/ParcelTokenMetadata.h"

#include "foundation/FileUtils.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "website/DeploymentConstants.h"
#include "website/tests/PublicPagesTestSupport.h"

#include <gtest/gtest.h>

namespace
{

// Reads the document with python3's json module and prints its members, in order, one a line:
// top-level keys, then each attribute's keys and values.
std::string readWithPython(const std::string& json)
{
	// Goes through a file because the script opens the path it is given as its first argument.
	const std::string path = NetTest::makeTempDir() + "/doc.json";
	FileUtils::writeEntireFile(path, json);
	// The object_pairs_hook hands each JSON object over as a list of key and value pairs instead
	// of a dict, so the order of the members survives and a repeated key would show twice. Joining
	// with + works on strings alone: a bare number as a value would raise a TypeError and end the
	// script with a nonzero status.
	const std::string script = "import json,sys\n"
	                           "d=json.load(open(sys.argv[1]),object_pairs_hook=lambda p:p)\n"
	                           "for k,v in d:\n"
	                           "  if k!='attributes': print(k+'='+v)\n"
	                           "  else:\n"
	                           "    for a in v: print('|'.join(x+'='+y for x,y in a))\n";
	std::string output;
	EXPECT_EQ(NetTest::runProgram({"/usr/bin/python3", "-c", script, path}, 60.0, output), 0) << output << json;
	return output;
}

} // namespace

TEST(ParcelTokenMetadataTest, FiguresFollowTheBoundsWithTheirSignificantFigures)
{
	PagesTest::Site site;
	// Height is the upper z bound, not the difference: z from 5 to 15 gives 15.0. Distance runs to
	// the middle of the box in three dimensions and has two significant figures: parcel 11 has its
	// centre at (10, 10, 10), 17.32 m away, shown as 17, and parcel 500 at (-104, -25, 0), 106.96
	// m away, shown as 110. Area and sides have three figures, and a zero is plain 0.
	const struct
	{
		ParcelID id;
		double x0, y0, w, d, z0, z1;
		std::string area, height, distance, dims, location;
	} cases[] = {
	    {10, 0, 0, 20, 20, 0, 10, "400", "10.0", "15", "20.0 m x 20.0 m", "x: 10, y: 10"},
	    {11, 0, 0, 20, 20, 5, 15, "400", "15.0", "17", "20.0 m x 20.0 m", "x: 10, y: 10"},
	    {12, -2.5, -1.25, 5, 2.5, -1, 1, "12.5", "1.00", "0", "5.00 m x 2.50 m", "x: 0, y: 0"},
	    {13, 121.4, -20, 4, 40, 0, 0, "160", "0", "120", "4.00 m x 40.0 m", "x: 123, y: 0"},
	    {500, -110, -30, 12, 10, 0, 0, "120", "0", "110", "12.0 m x 10.0 m", "x: -104, y: -25"},
	};
	for(const auto& c : cases)
	{
		// User 7 is not in the world state, so the document has to come out without an owner
		// record.
		site.addParcel(c.id, 7, c.x0, c.y0, c.w, c.d, c.z0, c.z1);
		const std::string p = std::to_string(c.id);
		const WebTest::Response r = site.get("/p/" + p);
		EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << c.id;
		EXPECT_NE(r.header_block.find("Content-Type: application/json\r\n"), std::string::npos);
		const std::string base = "https://" + std::string(DeploymentConstants::site_host_name);
		const std::string district = c.id == 500 ? "Market" : "Central";
		const std::string expected =
		    "name=Parcel " + p + "\nexternal_url=" + base + "/parcel/" + p + "\ndescription=Dimensions: " + c.dims +
		    " (area: " + c.area + " m^2), height: " + c.height + " m.  Location: " + c.location + " (" + c.distance +
		    " m from the origin).  Visit " + base + "/parcel/" + p + " for more info.\n" +
		    "trait_type=District|value=" + district + "\n" +
		    "display_type=number|trait_type=Area (m^2)|value=" + c.area + "\n" +
		    "display_type=number|trait_type=Height (m)|value=" + c.height + "\n" +
		    "display_type=number|trait_type=Distance from origin (m)|value=" + c.distance + "\n";
		// Comparing the whole text pins the order of the members too, and shows that a parcel
		// without screenshots gets no image line.
		EXPECT_EQ(readWithPython(r.body), expected) << c.id;
	}
}

TEST(ParcelTokenMetadataTest, TheImageMemberComesOnlyWithAScreenshot)
{
	PagesTest::Site site;
	ParcelRef parcel = site.addParcel(10, 7);
	parcel->screenshot_ids = {9001, 9002}; // no records: the first is named all the same
	const std::string with = readWithPython(site.get("/p/10").body);
	const std::string base = "https://" + std::string(DeploymentConstants::site_host_name);
	// Cuts the text before the description, so image must stand directly after external_url.
	EXPECT_EQ(with.substr(0, with.find("\ndescription=")),
	          "name=Parcel 10\nexternal_url=" + base + "/parcel/10\nimage=" + base + "/screenshot/9001");
	// The ref is the same object that the world state holds, so the change shows in the next
	// request.
	parcel->screenshot_ids.clear();
	const std::string without = readWithPython(site.get("/p/10").body);
	EXPECT_EQ(without.find("image="), std::string::npos);
	EXPECT_EQ(without.find("name=Parcel 10\nexternal_url="), 0u);

	// The parcel's own description is not part of the document.
	parcel->description = PagesTest::HOSTILE;
	EXPECT_EQ(site.get("/p/10").body.find("<script"), std::string::npos);
	// A query and letters after the digits are both ignored: 10abc is read as 10.
	EXPECT_EQ(site.get("/p/10?x=1").body, site.get("/p/10abc").body);
}

TEST(ParcelTokenMetadataTest, BadPathsAndMissingParcelsAnswer404)
{
	PagesTest::Site site;
	site.addParcel(10, 7);
	// Parcel 7 has a well-formed id but does not exist. 99999999999 is above 4294967295, the
	// largest 32-bit value, and has to be refused as an id, not wrapped round to some other
	// parcel.
	const struct
	{
		std::string path, body;
	} cases[] = {
	    {"/p/7", "Error: Couldn't find parcel"},
	    {"/p/", "Error: Failed to parse parcel id"},
	    {"/p/x10", "Error: Failed to parse parcel id"},
	    {"/p/99999999999", "Error: Failed to parse parcel id"},
	};
	for(const auto& c : cases)
	{
		const WebTest::Response r = site.get(c.path);
		EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found") << c.path;
		EXPECT_EQ(r.body, c.body) << c.path;
	}
}
