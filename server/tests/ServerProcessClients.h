// Clients of a morlevant_server process that runs in a network namespace of its own (see
// ServerProcessRunner): each connection is made from a thread that has joined the server's
// namespace (setns is per thread); a socket keeps its namespace after the thread has gone. Every
// wait has a deadline.
#pragma once

#include "server/ClientProtocolMessages.h"
#include "server/tests/support/ProtocolTestClient.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace server_test
{

// How long a whole-process test waits for any one reply of the server.
inline constexpr double PROCESS_REPLY_TIMEOUT_S = 60;

// Throws when nothing arrives within the deadline.
void awaitBytes(SocketInterface& s);

// Runs f on a thread inside the network namespace of process pid; rethrows its failure as
// std::runtime_error.
void inNamespaceOf(pid_t pid, const std::function<void()>& f);

// A client-protocol connection over TLS to the game port of the server in pid's namespace.
std::unique_ptr<ProtocolTestClient> connectTo(pid_t pid, const std::string& ca, uint32_t connection_type);

struct Client
{
	std::unique_ptr<ProtocolTestClient> c;
	UID avatar_uid = INVALID_UID;
	std::string name;
};

// A world-updates connection to world ("" for the root world), with the avatar UID it was given.
Client joinWorld(pid_t pid, const std::string& ca, const std::string& world);

void signUp(Client& j, const std::string& name);
void logIn(Client& j, const std::string& name, const std::string& password);
// An avatar named after the client at (1, 2, 3).
void createAvatar(Client& j);

// A CreateObject of a unit-scaled object at pos with the model (or none).
ProtocolMsg::CreateObject newObject(const Vec3d& pos, const std::string& model_url);

// The next message of type Msg about object uid, skipping others.
template <class Msg> Msg nextAbout(Client& j, UID uid)
{
	for(int i = 0; i < 1000; ++i)
	{
		Msg m = j.c->waitFor<Msg>(PROCESS_REPLY_TIMEOUT_S);
		if constexpr(requires(const Msg& x) { x.object_uid; })
		{
			if(m.object_uid == uid) return m;
		}
		else if(m.object->uid == uid)
			return m;
	}
	throw std::runtime_error("no message about object " + std::to_string(uid));
}

// Every object of the client's world, as the server answers GetAllObjects.
std::vector<RefCountedPtr<WorldObject>> allObjects(Client& j);

// Uploads the file at path as URL in the name of user; true when the server allowed it and took
// all of it.
bool upload(pid_t pid, const std::string& ca, const std::string& user, const std::string& password,
            const std::string& URL, const std::string& path);

// The resource URL over a download connection; empty when the server does not have it.
std::vector<uint8_t> download(pid_t pid, const std::string& ca, const std::string& URL);

} // namespace server_test
