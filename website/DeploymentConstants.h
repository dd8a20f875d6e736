// Values that belong to one deployment of the site rather than to the program: the footer's maker
// and contact, and the outside hosts that the pages' content-security policy lets in.
#pragma once

#include <string_view>

namespace DeploymentConstants
{

inline constexpr std::string_view maker_name = "Example Maker";
inline constexpr std::string_view maker_web_address = "https://www.example.org/";
inline constexpr std::string_view maker_contact_email = "contact@example.org";

// The embed players of two video services (frames) and their thumbnail hosts (images), separated
// by single spaces.
inline constexpr std::string_view csp_frame_hosts =
    "https://www.youtube.com https://www.youtube-nocookie.com https://player.vimeo.com https://vimeo.com";
inline constexpr std::string_view csp_image_hosts = "https://i.ytimg.com https://i.vimeocdn.com";

// The address the token failure pages send users to.
inline constexpr std::string_view support_email_address = "support@localhost";

// The site's public host name, without scheme or slash: in-world "orv://" links, the public base
// URL "https://" + site_host_name of token metadata and the parcel-claim link text.
inline constexpr std::string_view site_host_name = "localhost";

// The parcel token contract, "0x" and 40 lower-case hexadecimal digits.
inline constexpr std::string_view parcel_nft_contract_address = "0x0000000000000000000000000000000000000000";

// The marketplace's page of one parcel token is this base (it holds the contract address and ends
// with "/") followed by the token id, which is the parcel id.
inline constexpr std::string_view marketplace_token_page_base =
    "https://opensea.io/assets/ethereum/0x0000000000000000000000000000000000000000/";

// The public Ethereum block explorer (an HTTPS origin, no trailing "/"): the page of an address is
// this + "/address/" + the address, of a transaction this + "/tx/0x" + the hash.
inline constexpr std::string_view explorer_base = "https://etherscan.io";

// The marketplace's page of the whole parcel collection.
inline constexpr std::string_view marketplace_collection_page_url = "https://opensea.io/collection/morlevant-parcels";

} // namespace DeploymentConstants
