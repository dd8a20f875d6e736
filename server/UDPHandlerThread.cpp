/*
 * Runs a UDP relay on one thread: threadMain binds a socket, publishes it to other threads, then
 * blocks on receives and passes each non-empty datagram to handlePacket. Registrations go to the
 * server; relay packets go out to a cached destination list, copied again from the server's table
 * when its change flag is set. socket_mutex covers what kill and getBoundPort share with the loop,
 * while the destinations, failure times and packet count need no lock because the relay's thread
 * alone uses them.
 */
#include "server/UDPHandlerThread.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/StringUtils.h"
#include "networking/MySocket.h"
#include "server/Server.h"

#include <cstring>
#include <new>

namespace
{
// Catches the failure here because a quelm::Exception leaving handlePacket would end the receive
// loop. Unprintable addresses share one text, and so one last_failure_line key per port.
std::string addressText(const IPAddress& a)
{
	try
	{
		return a.toString();
	}
	catch(quelm::Exception&)
	{
		return "[invalid address]";
	}
}
} // namespace

UDPHandlerThread::UDPHandlerThread(Server* server_, int port_) : server(server_), port(port_) {}

UDPHandlerThread::~UDPHandlerThread()
{
	Lock lock(socket_mutex);
	socket.release();
}

int UDPHandlerThread::getBoundPort(double timeout_s)
{
	Lock lock(socket_mutex);
	bind_cond.waitUntil(socket_mutex, timeout_s, [&] { return bind_finished; });
	return bound_port;
}

void UDPHandlerThread::kill()
{
	// Set before the lock is taken: either the socket is already published and is closed below, or
	// threadMain finds quit set when it publishes.
	quit = true;
	Lock lock(socket_mutex);
	if(socket.nonNull()) socket->closeSocket();
}

void UDPHandlerThread::threadMain()
{
	try
	{
		conPrint("UDPHandlerThread: Listening on UDP port " + int32ToString(port) + "...");
		// The loop receives through this local reference without holding socket_mutex, so a
		// blocked receive cannot hold up kill.
		RefCountedPtr<UDPSocket> s = new UDPSocket();
		try
		{
			s->bindToPort(port, /*reuse_address=*/true);
		}
		catch(quelm::Exception&)
		{
			// Wakes getBoundPort at once with bound_port still -1; the rethrow reaches the outer
			// catch, which prints the reason.
			Lock lock(socket_mutex);
			bind_finished = true;
			bind_cond.notifyAll();
			throw;
		}
		const int local_port = s->getLocalPort();
		{
			Lock lock(socket_mutex);
			socket = s;
			bound_port = local_port;
			bind_finished = true;
			bind_cond.notifyAll();
			if(quit) s->closeSocket(); // kill ran before the socket was published
		}
		conPrint("UDPHandlerThread: Bound to port " + int32ToString(local_port));

		std::vector<uint8_t> buffer(ReceiveBufferSize, 0);
		UDPSocketSender sender(*s);
		while(!quit)
		{
			IPAddress sender_addr;
			int sender_port = 0;
			const int length = s->readPacket(buffer.data(), ReceiveBufferSize, sender_addr, sender_port);
			if(length > 0) handlePacket(buffer.data(), (size_t)length, sender_addr, sender_port, sender);
		}
	}
	catch(quelm::Exception& e)
	{
		conPrint("UDPHandlerThread: quelm::Exception: " + e.what());
	}
	catch(std::bad_alloc&)
	{
		conPrint("UDPHandlerThread: Caught std::bad_alloc.");
	}
	{
		Lock lock(socket_mutex);
		socket.release();
	}
	conPrint("UDPHandlerThread: terminating.");
}

void UDPHandlerThread::handlePacket(const uint8_t* data, size_t length, const IPAddress& sender, int sender_port,
                                    UDPPacketSender& out)
{
	packet_count++;
	const bool progress = packet_count % ProgressLinePeriod == 0;
	if(progress)
		conPrint("UDPHandlerThread: Received packet (packet " + uint64ToString(packet_count) + ") of length " +
		         uint64ToString(length) + " from " + addressText(sender) + ", port " + int32ToString(sender_port));
	if(length < 4) return;
	uint32_t type;
	std::memcpy(&type, data, 4);

	if(type == UDPPacketTypeRelay)
	{
		// Comes before the sender check, so a client whose port has just become known is
		// recognised.
		rebuildDestinationsIfChanged();
		bool from_destination = false;
		for(const Destination& d : destinations)
			if(d.port == sender_port && isSameClientAddress(d.ip_addr, sender))
			{
				from_destination = true;
				break;
			}
		if(!from_destination) return;

		for(const Destination& d : destinations)
		{
			if(progress)
				conPrint("UDPHandlerThread: Sending packet to " + addressText(d.ip_addr) + ", port " +
				         int32ToString(d.port) + " ...");
			try
			{
				out.sendPacket(data, (int)length, d.ip_addr, d.port);
			}
			catch(MySocketExcep& e)
			{
				reportSendFailure(d, e.what());
			}
		}
	}
	else if(type == UDPPacketTypeRegister && length >= 12)
	{
		// The 12 bytes are the 4-byte type and this 8-byte UID, copied because data + 4 may be
		// unaligned.
		uint64_t uid;
		std::memcpy(&uid, data + 4, 8);
		server->clientUDPPortBecameKnown(uid, sender, sender_port);
	}
}

void UDPHandlerThread::rebuildDestinationsIfChanged()
{
	if(!server->client_udp_info_changed.load()) return;
	destinations.clear();
	Lock lock(server->mutex);
	for(const auto& entry : server->client_udp_info)
		if(entry.second.udp_port >= 1) destinations.push_back(Destination{entry.second.ip_addr, entry.second.udp_port});
	// Cleared with the mutex still held, so a change made under it after the copy raises the flag
	// again.
	server->client_udp_info_changed = false;

	// Forget the failures of destinations that are gone.
	for(auto it = last_failure_line.begin(); it != last_failure_line.end();)
	{
		bool present = false;
		for(const Destination& d : destinations)
			present = present || (d.port == it->first.second && addressText(d.ip_addr) == it->first.first);
		it = present ? std::next(it) : last_failure_line.erase(it);
	}
}

void UDPHandlerThread::reportSendFailure(const Destination& d, const std::string& message)
{
	const auto now = std::chrono::steady_clock::now();
	const std::pair<std::string, int> key(addressText(d.ip_addr), d.port);
	auto it = last_failure_line.find(key);
	// A suppressed failure leaves the stored time alone: with failures at 0, 30 and 61 s, the
	// first and last are printed.
	if(it != last_failure_line.end() && now - it->second < std::chrono::duration<double>(SendFailureLinePeriodSeconds))
		return;
	last_failure_line[key] = now;
	conPrint("UDPHandlerThread: sending to " + key.first + ", port " + int32ToString(d.port) + " failed: " + message);
}
