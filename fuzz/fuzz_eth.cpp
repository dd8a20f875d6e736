// The Ethereum texts from outside: a signature and message into signer recovery, the address and
// hash parsers, the node provider's reply checks, and the event forms' date-time parser. The first
// byte picks the reader; the rest is its input.
#include "foundation/Exception.h"
#include "sales/EthSignature.h"
#include "sales/Infura.h"
#include "website/DateTimeParser.h"
#include "world/EthAddress.h"
#include "world/EthHash.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if(size < 1) return 0;
	const uint8_t mode = data[0] % 5;
	const std::string rest((const char*)data + 1, size - 1);
	try
	{
		switch(mode)
		{
		case 0:
		{
			// Signature text, a line feed, then the message.
			const size_t nl = rest.find('\n');
			const EthAddress a =
			    recoverSignerAddress(rest.substr(0, nl), nl == std::string::npos ? "" : rest.substr(nl + 1));
			if(a.toHexString().size() != 42) std::abort();
			break;
		}
		case 1:
		{
			const EthAddress a = EthAddress::parseFromHexString(rest);
			if(EthAddress::parseFromHexString(a.toHexString()) != a) std::abort();
			break;
		}
		case 2:
		{
			const EthHash h = EthHash::parseFromHexString(rest);
			if(EthHash::parseFromHexString(h.toHexString()) != h) std::abort();
			break;
		}
		case 3:
		{
			// Two bytes of status code, then the body.
			if(rest.size() < 2) return 0;
			const int status = (uint8_t)rest[0] * 256 + (uint8_t)rest[1];
			Infura::parseEthCallReply(status, " Status", rest.substr(2));
			break;
		}
		default:
			parseEventDateTime(rest);
			break;
		}
	}
	catch(quelm::Exception&)
	{
	}
	return 0;
}
