/*
 * Ties a libtls configuration to a C++ object's lifetime and copies libtls error texts into
 * strings.
 */
#include "networking/TLSConfig.h"

#include "networking/MySocket.h"

#include <tls.h>

TLSConfig::TLSConfig() : config(tls_config_new())
{
	if(config == nullptr) throw MySocketExcep("Failed to allocate tls_config.", MySocketExcep::Other);
}

TLSConfig::~TLSConfig()
{
	tls_config_free(config);
}

std::string getTLSConfigErrorString(tls_config* config)
{
	// A null config and a null message both lead to the fallback text, since std::string cannot
	// take null.
	const char* msg = config ? tls_config_error(config) : nullptr;
	return msg ? std::string(msg) : std::string("[No error reported from TLS lib]");
}

std::string getTLSErrorString(tls* context)
{
	const char* msg = context ? tls_error(context) : nullptr;
	return msg ? std::string(msg) : std::string("[No error reported from TLS lib]");
}
