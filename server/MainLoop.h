// The main loop: ten times a second it fires due script timers, turns the client workers' event
// messages into script events, turns the change flags of avatars and objects into protocol
// messages for the clients of each world, sends the administrator's message and the time sync,
// runs the periodic parcel-sale and maintenance jobs, and saves the world state when it changed.
// Workers and scripts only flag records; this is the one place that broadcasts and saves them.
#pragma once

#include "foundation/SocketBufferOutStream.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

class Server;
class ThreadMessage;
class WorldObject;
class WorldStateStore;

class MainLoop
{
public:
	// Seconds between saves: a save happens only when strictly more have passed.
	static constexpr double SaveIntervalSeconds = 10.0;

	// stop_flag: the loop ends when it is non-zero at the top of a pass (main passes
	// stop_requested). Both must outlive the loop.
	MainLoop(Server& server, const std::atomic<int>& stop_flag);

	// Until the stop flag is seen: sleeps 100 ms, then runs a pass. Whatever a pass lets out
	// (the periodic jobs' and the script HTTP results' exceptions) ends the loop.
	void run();

	// One pass without the sleep; on the calling thread, which must not hold the world-state mutex.
	void runPass();

	uint64_t passCount() const { return pass_count; }

	// Replaceable by tests. Clocks in seconds on a monotonic scale.
	std::function<double()> save_clock;   // default: Clock::currentTimeSeconds
	std::function<double()> script_clock; // default: Server::getCurrentGlobalTime, as createTimer reads
	std::function<void(WorldStateStore&)> parcel_sales_job; // default: updateParcelSales
	std::function<void(WorldStateStore&)> maintenance_job;  // default: WorldMaintenance::removeOldVehicles

private:
	void fireScriptTimers();
	void handleEventMessages();
	void handleEventMessage(ThreadMessage& message);
	void buildWorldPackets();
	// The message of the first rule that applies to a changed object; whether it stays in
	// changed_objects for the next pass.
	bool buildObjectMessage(WorldObject& ob, std::string& packets, bool& removed_out);
	void sendWorldPackets();
	void sendToAllClients(const SocketBufferOutStream& packet);
	void saveIfDue();

	// Clears the message buffer and writes msg framed into it.
	template <class Msg> void buildMessage(const Msg& msg);
	template <class Msg> void appendMessage(std::string& packets, const Msg& msg);

	Server& server;
	const std::atomic<int>& stop_flag;

	// Per world name, this pass's messages, concatenated so that each worker gets its world's batch
	// in one append. Emptied after each pass; the keys stay.
	std::map<std::string, std::string> world_packets;
	SocketBufferOutStream message; // reused for every message
	bool started = false;
	double last_save_time = 0; // save_clock at the last save, or at the first pass
	uint64_t pass_count = 0;
};
