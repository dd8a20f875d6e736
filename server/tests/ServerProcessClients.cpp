/*
 * Gives tests the client side of a server process running in its own network namespace: connecting
 * over TLS, joining a world, signing up or logging in, creating avatars, listing objects and
 * moving files. Connections are opened on a helper thread inside that namespace and then used from
 * the caller's thread. World clients go through joinWorld, then signUp or logIn, then
 * createAvatar, each filling in or using fields of Client. Uploads and downloads each open a
 * connection of their own.
 */
#include "server/tests/ServerProcessClients.h"

#include "foundation/Exception.h"
#include "foundation/FileUtils.h"
#include "server/tests/support/WorkerTestFixture.h"

#include <exception>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace server_test
{

namespace
{
constexpr double T = PROCESS_REPLY_TIMEOUT_S;
}

// Turns a silent server into an exception before a read that could otherwise block.
void awaitBytes(SocketInterface& s)
{
	if(!s.isReadable(T)) throw std::runtime_error("nothing from the server within the deadline");
}

// setns moves just the calling thread, so a short-lived thread enters the namespace and the caller
// stays in its own. A socket keeps the namespace it was created in, so one opened by f works after
// the thread has ended.
void inNamespaceOf(pid_t pid, const std::function<void()>& f)
{
	std::string error;
	std::thread t(
	    [&]
	    {
		    const int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
		    if(fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
		    {
			    error = "setns failed";
			    if(fd >= 0) ::close(fd);
			    return;
		    }
		    ::close(fd);
		    // An exception leaving a thread's function would end the process, so its text is
		    // carried out and thrown again after the join, as std::runtime_error whichever type it
		    // had.
		    try
		    {
			    f();
		    }
		    catch(std::exception& e)
		    {
			    error = e.what();
		    }
		    catch(quelm::Exception& e)
		    {
			    error = e.what();
		    }
	    });
	t.join();
	if(!error.empty()) throw std::runtime_error(error);
}

std::unique_ptr<ProtocolTestClient> connectTo(pid_t pid, const std::string& ca, uint32_t connection_type)
{
	std::unique_ptr<ProtocolTestClient> c;
	inNamespaceOf(pid, [&]
	              { c = ProtocolTestClient::connectTLS(7600, ca, Protocol::ServerProtocolVersion, connection_type); });
	return c;
}

Client joinWorld(pid_t pid, const std::string& ca, const std::string& world)
{
	Client j;
	j.c = connectTo(pid, ca, Protocol::ConnectionTypeWorldUpdates);
	// An empty name means the root world. The server answers with a bare 64-bit avatar UID, which
	// must be read before any framed message.
	Protocol::writeString(j.c->getSocket(), world);
	j.c->getSocket().flush();
	awaitBytes(j.c->getSocket());
	j.avatar_uid = Protocol::readUInt64(j.c->getSocket());
	return j;
}

void signUp(Client& j, const std::string& name)
{
	ProtocolMsg::SignUpMessage m;
	m.username = name;
	m.email = name + "@example.test";
	// Tests that log in later rely on this form: "anna" gets "anna's password".
	m.password = name + "'s password";
	j.c->send(m);
	j.c->waitFor<ProtocolMsg::SignedUpMessage>(T);
	j.name = name;
}

void logIn(Client& j, const std::string& name, const std::string& password)
{
	ProtocolMsg::LogInMessage m;
	m.username = name;
	m.password = password;
	j.c->send(m);
	j.c->waitFor<ProtocolMsg::LoggedInMessage>(T);
	j.name = name;
}

// Needs the UID from joinWorld and the name set by signUp or logIn. No reply is awaited.
void createAvatar(Client& j)
{
	ProtocolMsg::CreateAvatar m;
	m.avatar = new Avatar();
	m.avatar->uid = j.avatar_uid;
	m.avatar->name = j.name;
	m.avatar->pos = Vec3d(1, 2, 3);
	j.c->send(m);
}

ProtocolMsg::CreateObject newObject(const Vec3d& pos, const std::string& model_url)
{
	ProtocolMsg::CreateObject m;
	m.object = new WorldObject();
	m.object->uid = 12345; // the server gives its own
	m.object->pos = pos;
	m.object->model_url = model_url;
	m.object->scale = Vec3f(1, 1, 1);
	m.object->axis = Vec3f(0, 0, 1);
	return m;
}

std::vector<RefCountedPtr<WorldObject>> allObjects(Client& j)
{
	j.c->send(ProtocolMsg::GetAllObjects{});
	std::vector<RefCountedPtr<WorldObject>> objects;
	// The end marker uses up one turn, so at most 99999 objects fit before this gives up.
	for(int i = 0; i < 100000; ++i)
	{
		uint32_t id = 0;
		BufferInStream& m = j.c->waitForMessageOf({Protocol::ObjectInitialSend, Protocol::AllObjectsSent}, T, id);
		if(id == Protocol::AllObjectsSent) return objects;
		ProtocolMsg::ObjectInitialSend sent;
		sent.read(m, j.c->protocolVersion());
		objects.push_back(sent.object);
	}
	throw std::runtime_error("no end to the list of all objects");
}

bool upload(pid_t pid, const std::string& ca, const std::string& user, const std::string& password,
            const std::string& URL, const std::string& path)
{
	auto up = connectTo(pid, ca, Protocol::ConnectionTypeResourceUpload);
	SocketInterface& s = up->getSocket();
	Protocol::writeString(s, user);
	Protocol::writeString(s, password);
	Protocol::writeString(s, URL);
	const std::string bytes = FileUtils::readEntireFile(path);
	// The size goes ahead of the data, which is sent only after the server has allowed the upload.
	Protocol::writeUInt64(s, bytes.size());
	s.flush();
	awaitBytes(s);
	if(Protocol::readUInt32(s) != Protocol::UploadAllowed) return false;
	s.writeData(bytes.data(), bytes.size());
	s.flush();
	// The server ends the connection once it has all of the file.
	return s.isReadable(T) && WorkerTest::closesWithNothingSent(s);
}

std::vector<uint8_t> download(pid_t pid, const std::string& ca, const std::string& URL)
{
	auto d = connectTo(pid, ca, Protocol::ConnectionTypeResourceDownload);
	SocketInterface& s = d->getSocket();
	Protocol::writeUInt32(s, Protocol::GetFiles);
	Protocol::writeUInt64(s, 1);
	Protocol::writeString(s, URL);
	s.flush();
	awaitBytes(s);
	// Any status but 0 yields an empty vector, as does a file of zero bytes.
	if(Protocol::readUInt32(s) != 0) return {};
	std::vector<uint8_t> data(Protocol::readUInt64(s));
	if(!data.empty()) s.readData(data.data(), data.size());
	Protocol::writeUInt32(s, Protocol::VindraloreGoodbye);
	s.flush();
	return data;
}

} // namespace server_test
