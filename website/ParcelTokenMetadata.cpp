/*
 * Answers requests for a parcel token's metadata with a JSON document built by hand from the
 * parcel's bounds, district and screenshots. The handler parses the id, finds the parcel in the
 * root world and builds the whole text under the world-state mutex, then sends it after the lock
 * is released. The measurements are formatted once and used in both the description and the
 * attributes, so the two agree.
 */
#include "website/ParcelTokenMetadata.h"

#include "foundation/Exception.h"
#include "foundation/Parser.h"
#include "foundation/StringUtils.h"
#include "networking/web/Escaping.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "website/DeploymentConstants.h"
#include "world/WorldStateStore.h"

#include <cmath>

namespace ParcelTokenMetadata
{

// For bounds from (100, 200, -1) to (120, 230, 9), the sides are 20 and 30, the area is 600, the
// height is given as 9, and the centre is (110, 215, 4), about 240 from the origin at two
// significant figures.
std::string metadataJSON(const Parcel& parcel)
{
	const std::string p = StringUtils::formatUInt32((uint32_t)parcel.id);
	const std::string base = "https://" + std::string(DeploymentConstants::site_host_name);

	const double width = parcel.aabb_max.x - parcel.aabb_min.x;
	const double depth = parcel.aabb_max.y - parcel.aabb_min.y;
	const std::string area = StringUtils::formatDoubleSigFigs(width * depth, 3);
	// The top of the bounds, not their extent.
	const std::string top = StringUtils::formatDoubleSigFigs(parcel.aabb_max.z, 3);
	// The length covers all three axes, so a parcel high above the origin counts as distant even
	// when its x and y are near zero.
	const Vec3d centre = (parcel.aabb_min + parcel.aabb_max) * 0.5;
	const std::string distance = StringUtils::formatDoubleSigFigs(centre.length(), 2);

	// Truncation goes towards zero, so a centre at x = -12.7 is given as -12. The clamp keeps a
	// coordinate beyond the int32 range from overflowing in the conversion.
	const std::string description =
	    "Dimensions: " + StringUtils::formatDoubleSigFigs(width, 3) + " m x " +
	    StringUtils::formatDoubleSigFigs(depth, 3) + " m (area: " + area + " m^2), height: " + top +
	    " m.  Location: x: " + StringUtils::formatInt32(clampedDoubleToInt32(std::trunc(centre.x))) +
	    ", y: " + StringUtils::formatInt32(clampedDoubleToInt32(std::trunc(centre.y))) + " (" + distance +
	    " m from the origin).  Visit " + base + "/parcel/" + p + " for more info.";

	std::string s = "{\"name\":\"Parcel " + p + "\",\"external_url\":\"" + base + "/parcel/" + p + "\",";
	// The first screenshot serves as the image, and without screenshots the key is left out. The
	// trailing comma is valid in both cases because the description always follows.
	if(!parcel.screenshot_ids.empty())
		s += "\"image\":\"" + base + "/screenshot/" + StringUtils::formatUInt64(parcel.screenshot_ids[0]) + "\",";
	s += "\"description\":\"" + web::jsonEscape(description) + "\",";
	s += "  \"attributes\": [\n";
	s += "\t\t{\n\t\t\t\"trait_type\": \"District\",\n\t\t\t\"value\": \"" + parcel.districtName() + "\"\n\t\t},\n";
	// Builds one numeric attribute. JSON allows no comma after the last array element, so exactly
	// the final call must pass true for last; an attribute added after it has to take over that
	// flag.
	const auto number = [](const std::string& trait, const std::string& value, bool last)
	{
		return "\t\t{\n\t\t\t\"display_type\": \"number\",\n\t\t\t\"trait_type\": \"" + trait +
		       "\",\n\t\t\t\"value\": \"" + value + "\"\n\t\t}" + (last ? "\n" : ",\n");
	};
	s += number("Area (m^2)", area, false);
	s += number("Height (m)", top, false);
	s += number("Distance from origin (m)", distance, true);
	s += "\t]\n}\n";
	return s;
}

void parcelNFTMetadataJSON(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	std::string json;
	try
	{
		Parser parser(request.path);
		if(!parser.matchString("/p/")) throw quelm::Exception("Failed to parse /p/");
		uint32_t id = 0;
		if(!parser.readUInt32(id)) throw quelm::Exception("Failed to parse parcel id");
		{
			// Must cover the call to metadataJSON as well as the look-up, since that function
			// reads the parcel's fields through a reference.
			WorldStateLock lock(world_state.mutex);
			const RefCountedPtr<PerWorldState> root = world_state.getRootWorldState();
			const auto parcel = root->parcels.find(ParcelID(id));
			if(parcel == root->parcels.end()) throw quelm::Exception("Couldn't find parcel");
			json = metadataJSON(*parcel->second);
		}
	}
	catch(quelm::Exception& e)
	{
		web::sendNotFoundResponse(reply, "Error: " + std::string(e.what()));
		return;
	}
	web::sendOKResponse(reply, json.data(), json.size(), "application/json");
}

} // namespace ParcelTokenMetadata
