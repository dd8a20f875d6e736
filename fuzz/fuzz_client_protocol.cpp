// The client protocol: the real frame reader over an in-memory connection whose bytes are the
// input, each body through its id's decoder, and what decodes encoded, decoded again and encoded
// again to the same bytes. The first byte picks the protocol version (35 to 41) and the direction;
// its two high bits put the server's half of the handshake first, or read unframed values (the
// upload, download and bot connections) instead of frames.
#include "foundation/BufferInStream.h"
#include "foundation/Exception.h"
#include "foundation/SocketBufferOutStream.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzSocket.h"
#include "server/ClientProtocolFraming.h"
#include "server/ClientProtocolMessages.h"
#include "server/tests/support/ProtocolMessageTypes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{

template <class Msg> void decodeAndReencode(BufferInStream& message, uint32_t version)
{
	Msg first;
	try
	{
		first.read(message, version);
	}
	catch(const quelm::Exception&)
	{
		return; // refused: the connection would end
	}
	SocketBufferOutStream once(/*use_host_byte_order=*/true);
	first.write(once, version);

	BufferInStream again;
	again.buf.resize(once.buf.size());
	if(!once.buf.empty()) std::memcpy(again.buf.data(), once.buf.data(), once.buf.size());
	Msg second;
	second.read(again, version); // what the encoder wrote must decode
	SocketBufferOutStream twice(true);
	second.write(twice, version);
	FUZZ_CHECK(once.buf == twice.buf);
}

void readUnframedValues(FuzzSocket& socket)
{
	for(int i = 0; i < 64; ++i)
	{
		const uint32_t id = Protocol::readUInt32(socket);
		switch(id)
		{
		case Protocol::GetFiles:
		{
			const uint64_t n = ProtocolMsg::GetFiles::readCount(socket);
			for(uint64_t j = 0; j < n && j < 1000; ++j)
				(void)ProtocolMsg::GetFiles::readURL(socket);
			break;
		}
		case Protocol::ScreenshotRequest:
			ProtocolMsg::ScreenshotRequest().read(socket);
			break;
		case Protocol::ScreenshotResult:
			(void)ProtocolMsg::ScreenshotResult::readDataLength(socket);
			break;
		case Protocol::TileScreenshotRequest:
			ProtocolMsg::TileScreenshotRequest().read(socket);
			break;
		case Protocol::SubmitEthTransaction:
			ProtocolMsg::SubmitEthTransaction().read(socket);
			break;
		case Protocol::EthTransactionSubmitted:
			ProtocolMsg::EthTransactionSubmitted().read(socket);
			break;
		case Protocol::EthTransactionSubmissionFailed:
			ProtocolMsg::EthTransactionSubmissionFailed().read(socket);
			break;
		case Protocol::LogInFailed:
			ProtocolMsg::LogInFailed().read(socket, Protocol::MaxTextLength);
			break;
		default:
			(void)Protocol::readString(socket, Protocol::MaxTextLength);
			break;
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if(size < 1) return 0;
	const uint8_t control = data[0];
	const uint32_t version = 35 + (control & 0x3F) % 7;
	const bool from_client = ((control & 0x3F) / 7) % 2 == 0;
	FuzzSocket socket(data + 1, size - 1);

	try
	{
		if(control & 0x40)
		{
			readUnframedValues(socket);
			return 0;
		}
		if(control & 0x80) (void)Protocol::doServerHandshake(socket);

		BufferInStream message;
		for(int i = 0; i < 256; ++i)
		{
			const uint32_t type = Protocol::readMessage(socket, message);
			FUZZ_CHECK(message.buf.size() >= Protocol::MessageHeaderLength &&
			           message.buf.size() <= Protocol::MaxMessageLength);
			ProtocolTypes::visitBodyType(type, from_client,
			                             [&]<class Msg>() { decodeAndReencode<Msg>(message, version); });
		}
	}
	catch(const quelm::Exception&)
	{
	}
	return 0;
}
