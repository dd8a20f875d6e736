// Ownership of a libtls configuration, and the texts of libtls errors.
#pragma once

#include <string>

struct tls;
struct tls_config;

// Owns one libtls configuration (tls_config_new ... tls_config_free). Client-side callers make one
// per connection attempt, with libtls's defaults (the peer's certificate chain and name are
// verified), and may drop it once the TLSSocket exists.
class TLSConfig
{
public:
	// Throws MySocketExcep "Failed to allocate tls_config.".
	TLSConfig();
	~TLSConfig();
	TLSConfig(const TLSConfig&) = delete;
	TLSConfig& operator=(const TLSConfig&) = delete;

	tls_config* getConfig() const { return config; }

private:
	tls_config* config;
};

// tls_config_error of the configuration, or "[No error reported from TLS lib]".
std::string getTLSConfigErrorString(tls_config* config);

// tls_error of the context, or "[No error reported from TLS lib]".
std::string getTLSErrorString(tls* context);
