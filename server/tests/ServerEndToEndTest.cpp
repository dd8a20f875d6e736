// The whole server process, in a network namespace of its own, with a state directory made by
// scripts/prepare-state-dir: several clients over TLS on the game port sign up, create avatars,
// move, chat, create and change objects, upload and download, while bad input is refused; an
// independent client written in Python joins them; then SIGTERM and a restart.
#include "foundation/Exception.h"
#include "foundation/FileUtils.h"
#include "networking/MySocket.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "server/ClientProtocolMessages.h"
#include "server/tests/ServerProcessClients.h"
#include "server/tests/ServerProcessRunner.h"
#include "server/tests/support/ProtocolTestClient.h"
#include "server/tests/support/WorkerTestFixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

using namespace server_test;

namespace
{

constexpr double START_TIMEOUT_S = 180;
constexpr double T = PROCESS_REPLY_TIMEOUT_S;
const std::string READY_LINE = "Creating Lua scripts for objects...";

// A plain TCP connection to the game port, no TLS.
RefCountedPtr<SocketInterface> connectPlain(pid_t pid)
{
	RefCountedPtr<SocketInterface> s;
	inNamespaceOf(pid, [&] { s = new MySocket("127.0.0.1", 7600); });
	return s;
}

Client joinRoot(pid_t pid, const std::string& ca)
{
	return joinWorld(pid, ca, "");
}

// Waits for the transform update of uid at pos.
bool seesMove(Client& j, UID uid, const Vec3d& pos)
{
	for(int i = 0; i < 1000; ++i)
	{
		const auto m = j.c->waitFor<ProtocolMsg::AvatarTransformUpdate>(T);
		if(m.avatar_uid == uid && m.pos == pos) return true;
	}
	return false;
}

bool seesChat(Client& j, const std::string& from, const std::string& text)
{
	for(int i = 0; i < 1000; ++i)
	{
		const auto m = j.c->waitFor<ProtocolMsg::ChatMessageToClient>(T);
		if(m.sender_name == from && m.text == text) return true;
	}
	return false;
}

void chat(Client& j, const std::string& text)
{
	ProtocolMsg::ChatMessageFromClient m;
	m.text = text;
	j.c->send(m);
}

std::string sha256sumOf(const std::string& path)
{
	std::string out;
	EXPECT_EQ(NetTest::runProgram({"sha256sum", path}, T, out), 0);
	return out.substr(0, 64);
}

// clients: anna (the administrator), ben and cleo. Returns the new object's UID.
UID createAndChangeObject(std::vector<Client>& clients, const std::string& model_url)
{
	Client &anna = clients[0], &ben = clients[1], &cleo = clients[2];
	anna.c->send(newObject(Vec3d(5, 6, 7), model_url));
	// The model is not on the server yet: its creator is asked for it, before the object goes out.
	EXPECT_EQ(anna.c->waitFor<ProtocolMsg::GetFile>(T).text, model_url);
	UID uid = INVALID_UID;
	RefCountedPtr<WorldObject> as_created;
	for(Client& j : clients)
	{
		const auto created = j.c->waitFor<ProtocolMsg::ObjectCreated>(T);
		if(!as_created) as_created = created.object;
		EXPECT_EQ(created.object->creator_name, "anna") << j.name;
		EXPECT_EQ(created.object->model_url, model_url) << j.name;
		EXPECT_EQ(created.object->pos, Vec3d(5, 6, 7)) << j.name;
		EXPECT_NE(created.object->uid, 12345u);
		if(uid == INVALID_UID) uid = created.object->uid;
		EXPECT_EQ(created.object->uid, uid) << j.name;
	}

	cleo.c->send(newObject(Vec3d(5, 6, 7), model_url));
	EXPECT_EQ(cleo.c->waitFor<ProtocolMsg::ErrorMessage>(T).text,
	          "You do not have the permissions to create the object with this position.");
	ProtocolMsg::ObjectTransformUpdateFromClient move;
	move.object_uid = uid;
	move.pos = Vec3d(8, 9, 10);
	move.axis = Vec3f(0, 0, 1);
	move.scale = Vec3f(2, 2, 2);
	ben.c->send(move);
	EXPECT_EQ(ben.c->waitFor<ProtocolMsg::ErrorMessage>(T).text, "You must be the owner of this object to change it.");

	move.pos = Vec3d(5, 6, 8);
	anna.c->send(move);
	for(Client* j : {&ben, &cleo})
	{
		const auto m = nextAbout<ProtocolMsg::ObjectTransformUpdateToClient>(*j, uid);
		EXPECT_EQ(m.pos, Vec3d(5, 6, 8)) << j->name;
		EXPECT_EQ(m.scale, Vec3f(2, 2, 2)) << j->name;
		EXPECT_EQ(m.last_transform_update_avatar_id, (uint32_t)anna.avatar_uid) << j->name;
	}

	ProtocolMsg::ObjectFullUpdate full;
	full.object = as_created;
	full.object->pos = Vec3d(5, 6, 8);
	full.object->scale = Vec3f(2, 2, 2);
	full.object->content = "changed by anna";
	anna.c->send(full);
	for(Client* j : {&ben, &cleo})
		EXPECT_EQ(nextAbout<ProtocolMsg::ObjectFullUpdate>(*j, uid).object->content, "changed by anna") << j->name;
	return uid;
}

// The blocked-signal mask of every thread of pid but its main one.
std::vector<std::pair<std::string, uint64_t>> blockedSignalsOfOtherThreads(pid_t pid)
{
	std::vector<std::pair<std::string, uint64_t>> masks;
	for(const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
	{
		if(e.path().filename() == std::to_string(pid)) continue;
		std::ifstream f(e.path() / "status");
		std::string line;
		while(std::getline(f, line))
			if(line.rfind("SigBlk:", 0) == 0)
				masks.emplace_back(e.path().filename(), std::stoull(line.substr(7), nullptr, 16));
	}
	return masks;
}

// Whether the server ends the connection within the deadline, whatever it sent before.
bool endsWithin(SocketInterface& s)
{
	uint8_t b[4096];
	for(int i = 0; i < 100000; ++i)
	{
		if(!s.isReadable(T)) return false;
		try
		{
			if(s.readSomeBytes(b, sizeof(b)) == 0) return true;
		}
		catch(quelm::Exception&)
		{
			return true;
		}
	}
	return false;
}

} // namespace

void runEndToEnd();

TEST(ServerEndToEndTest, ClientsSeeEachOtherAndFilesTravelWhileBadInputIsRefusedAndStateSurvivesARestart)
{
	try
	{
		runEndToEnd();
	}
	catch(quelm::Exception& e)
	{
		FAIL() << "quelm::Exception: " << e.what();
	}
}

void runEndToEnd()
{
	const std::string reason = server_test::namespaceUnavailableReason();
	if(!reason.empty()) GTEST_SKIP() << reason;
	const std::string xdg = NetTest::makeTempDir();
	const std::string state_dir = xdg + "/Morlevant/server_data";
	std::filesystem::create_directories(xdg + "/Morlevant");
	std::string output;
	ASSERT_EQ(NetTest::runProgram({std::string(MORLEVANT_SOURCE_DIR) + "/scripts/prepare-state-dir", state_dir}, 60.0,
	                              output),
	          0)
	    << output;
	const std::string ca = state_dir + "/MyCertificate.crt";

	const std::string source = xdg + "/model.glb";
	{
		std::mt19937 rng(11);
		std::string bytes(2 << 20, '\0');
		for(char& c : bytes)
			c = (char)rng();
		FileUtils::writeEntireFile(source, bytes);
	}
	const std::string URL = "end_to_end_model.glb";
	UID object_uid = INVALID_UID;

	{
		ServerProcessRunner server(xdg, {});
		struct PrintOnFailure
		{
			ServerProcessRunner& s;
			~PrintOnFailure()
			{
				if(testing::Test::HasFailure() || std::uncaught_exceptions() > 0)
					std::cout << "server output:\n" << s.output() << s.errorOutput();
			}
		} print_on_failure{server};
		ASSERT_TRUE(server.waitForLine(READY_LINE, START_TIMEOUT_S)) << server.output() << server.errorOutput();
		ASSERT_TRUE(
		    server.waitForLine("ListenerThread: Successfully bound and listening on port 7600", START_TIMEOUT_S));
		const pid_t pid = server.pid();

		std::vector<Client> clients;
		for(const char* name : {"anna", "ben", "cleo"})
		{
			clients.push_back(joinRoot(pid, ca));
			signUp(clients.back(), name);
		}
		for(Client& j : clients)
			createAvatar(j);

		// Bad input on connections of their own, while the clients go on.
		{
			auto cut = connectTo(pid, ca, Protocol::ConnectionTypeWorldUpdates);
			Protocol::writeString(cut->getSocket(), "");
			cut->getSocket().flush();
			awaitBytes(cut->getSocket());
			Protocol::readUInt64(cut->getSocket());
			const std::vector<uint8_t> half_frame = {0xE8, 0x03, 0, 0, 0x40, 0, 0, 0, 1, 2};
			cut->sendBytes(half_frame);
		} // closed mid-frame
		for(const std::vector<uint8_t>& frame : {std::vector<uint8_t>{0xE8, 0x03, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
		                                         std::vector<uint8_t>{0x0F, 0x27, 0, 0, 8, 0, 0, 0}})
		{
			Client bad = joinRoot(pid, ca);
			bad.c->sendBytes(frame);
			EXPECT_TRUE(endsWithin(bad.c->getSocket()));
		}
		{
			Client early = joinRoot(pid, ca);
			early.c->send(newObject(Vec3d(1, 1, 1), ""));
			EXPECT_EQ(early.c->waitFor<ProtocolMsg::ErrorMessage>(T).text,
			          "You must be logged in to create an object.");
			chat(early, "before log-in");
			EXPECT_EQ(early.c->waitFor<ProtocolMsg::ErrorMessage>(T).text, "You must be logged in to chat.");
		}
		{
			auto long_name = connectTo(pid, ca, Protocol::ConnectionTypeWorldUpdates);
			Protocol::writeString(long_name->getSocket(), std::string(1001, 'w'));
			long_name->getSocket().flush();
			EXPECT_TRUE(WorkerTest::closesWithin(long_name->getSocket(), T));
		}
		{
			RefCountedPtr<SocketInterface> plain = connectPlain(pid);
			std::mt19937 rng(5);
			std::vector<uint8_t> junk(3000);
			for(uint8_t& b : junk)
				b = (uint8_t)rng();
			plain->writeData(junk.data(), junk.size());
			plain->shutdownWriting();
			uint8_t b[4096];
			bool ended = false;
			for(int i = 0; i < 100 && !ended && plain->isReadable(T); ++i)
			{
				try
				{
					ended = plain->readSomeBytes(b, sizeof(b)) == 0;
				}
				catch(quelm::Exception&)
				{
					ended = true;
				}
			}
			EXPECT_TRUE(ended);
		}

		// Moves and chat reach the others.
		for(size_t i = 0; i < clients.size(); ++i)
		{
			ProtocolMsg::AvatarTransformUpdate m;
			m.avatar_uid = clients[i].avatar_uid;
			m.pos = Vec3d(10.0 + (double)i, 20, 30);
			clients[i].c->send(m);
		}
		for(size_t i = 0; i < clients.size(); ++i)
			for(size_t k = 0; k < clients.size(); ++k)
			{
				if(k != i)
				{
					EXPECT_TRUE(seesMove(clients[k], clients[i].avatar_uid, Vec3d(10.0 + (double)i, 20, 30)))
					    << clients[k].name << " sees " << clients[i].name;
				}
			}
		chat(clients[0], "hello from anna");
		for(size_t k = 1; k < clients.size(); ++k)
			EXPECT_TRUE(seesChat(clients[k], "anna", "hello from anna"));

		// Objects: anna, the first user and so the administrator, creates one and changes it; the
		// others see each step; cleo may not create in the root world, ben may not move anna's object.
		object_uid = createAndChangeObject(clients, URL);

		// The independent client signs up as dora, moves and chats; the others see it, and it sees
		// anna's answer and her second object created, moved and changed. Dora may not create in the
		// root world; she logs in on a second connection to her own world and creates and changes an
		// object there, which anna, visiting, sees.
		{
			std::string python_output;
			int python_status = -1;
			std::thread python(
			    [&]
			    {
				    python_status = server.runInNamespace(
				        {"/usr/bin/python3",
				         std::string(MORLEVANT_SOURCE_DIR) + "/server/tests/data/independent_world_client.py",
				         "--ca",
				         ca,
				         "--name",
				         "dora",
				         "--pos",
				         "40",
				         "41",
				         "42",
				         "--chat",
				         "hello from dora",
				         "--peer",
				         "anna",
				         "--peer-pos",
				         "50",
				         "51",
				         "52",
				         "--peer-chat",
				         "hello to dora",
				         "--peer-object-pos",
				         "60",
				         "61",
				         "62",
				         "--peer-object-model",
				         URL,
				         "--peer-object-moved",
				         "60",
				         "61",
				         "63",
				         "--peer-object-scale",
				         "3",
				         "3",
				         "3",
				         "--peer-object-content",
				         "changed for dora",
				         "--object-pos",
				         "70",
				         "71",
				         "72",
				         "--object-moved",
				         "70",
				         "71",
				         "73",
				         "--object-content",
				         "made by dora",
				         "--object-changed-content",
				         "changed by dora",
				         "--timeout",
				         "150"},
				        200, python_output);
			    });
			struct Join
			{
				std::thread& t;
				~Join()
				{
					if(t.joinable()) t.join();
				}
			} join{python};
			// What the others see of dora; a failure here still lets the script's own report show.
			std::string others_error;
			try
			{
				UID dora = INVALID_UID;
				for(int i = 0; i < 1000 && dora == INVALID_UID; ++i)
				{
					const auto m = clients[1].c->waitFor<ProtocolMsg::AvatarCreated>(T);
					if(m.avatar->name == "dora") dora = m.avatar->uid;
				}
				EXPECT_TRUE(seesMove(clients[1], dora, Vec3d(40, 41, 42)));
				EXPECT_TRUE(seesChat(clients[0], "dora", "hello from dora"));
				ProtocolMsg::AvatarTransformUpdate m;
				m.avatar_uid = clients[0].avatar_uid;
				m.pos = Vec3d(50, 51, 52);
				clients[0].c->send(m);
				chat(clients[0], "hello to dora");

				// Anna's second object, for dora to see created, moved and changed; ben's view
				// orders the steps so that no two of them merge into one pass.
				Client &anna = clients[0], &ben = clients[1];
				anna.c->send(newObject(Vec3d(60, 61, 62), URL));
				RefCountedPtr<WorldObject> second;
				for(int i = 0; i < 1000 && !second; ++i)
				{
					const auto created = anna.c->waitFor<ProtocolMsg::ObjectCreated>(T);
					if(created.object->pos == Vec3d(60, 61, 62)) second = created.object;
				}
				if(!second) throw std::runtime_error("anna's second object was not created");
				ProtocolMsg::ObjectTransformUpdateFromClient move;
				move.object_uid = second->uid;
				move.pos = Vec3d(60, 61, 63);
				move.axis = Vec3f(0, 0, 1);
				move.scale = Vec3f(3, 3, 3);
				anna.c->send(move);
				EXPECT_EQ(nextAbout<ProtocolMsg::ObjectTransformUpdateToClient>(ben, second->uid).pos,
				          Vec3d(60, 61, 63));
				ProtocolMsg::ObjectFullUpdate full;
				full.object = second;
				full.object->pos = Vec3d(60, 61, 63);
				full.object->scale = Vec3f(3, 3, 3);
				full.object->content = "changed for dora";
				anna.c->send(full);
				EXPECT_EQ(nextAbout<ProtocolMsg::ObjectFullUpdate>(ben, second->uid).object->content,
				          "changed for dora");

				// Anna visits dora's world, where dora may create; there she sees dora's object made
				// and changed.
				Client visit = joinWorld(pid, ca, "dora");
				ProtocolMsg::LogInMessage log_in;
				log_in.username = "anna";
				log_in.password = "anna's password";
				visit.c->send(log_in);
				visit.c->waitFor<ProtocolMsg::LoggedInMessage>(T);
				visit.name = "anna";
				createAvatar(visit);
				const auto made = visit.c->waitFor<ProtocolMsg::ObjectCreated>(T);
				EXPECT_EQ(made.object->creator_name, "dora");
				EXPECT_EQ(made.object->pos, Vec3d(70, 71, 72));
				EXPECT_EQ(made.object->content, "made by dora");
				const auto moved = nextAbout<ProtocolMsg::ObjectTransformUpdateToClient>(visit, made.object->uid);
				EXPECT_EQ(moved.pos, Vec3d(70, 71, 73));
				EXPECT_EQ(moved.scale, Vec3f(2, 2, 2));
				const auto changed = nextAbout<ProtocolMsg::ObjectFullUpdate>(visit, made.object->uid);
				EXPECT_EQ(changed.object->content, "changed by dora");
				EXPECT_EQ(changed.object->creator_name, "dora");
				EXPECT_EQ(changed.object->pos, Vec3d(70, 71, 73));
			}
			catch(quelm::Exception& e)
			{
				others_error = e.what();
			}
			catch(std::exception& e)
			{
				others_error = e.what();
			}
			python.join();
			EXPECT_EQ(others_error, "");
			EXPECT_EQ(python_status, 0) << python_output;
			EXPECT_NE(python_output.find("signed up as 'dora'"), std::string::npos) << python_output;
			EXPECT_NE(python_output.find("own avatar created as 'dora'"), std::string::npos) << python_output;
			EXPECT_NE(python_output.find("saw anna move to 50 51 52"), std::string::npos) << python_output;
			EXPECT_NE(python_output.find("saw anna say 'hello to dora'"), std::string::npos) << python_output;
			for(const char* step :
			    {"saw anna's object changed to 'changed for dora'",
			     "create in the root world refused: You do not have the permissions to create the object with this "
			     "position.",
			     "logged in as 'dora'", "changed own object to 'changed by dora'", "\ndone\n"})
				EXPECT_NE(python_output.find(step), std::string::npos) << step << "\n" << python_output;
		}

		// Anna uploads a model, Ben downloads it.
		ASSERT_TRUE(upload(pid, ca, "anna", "anna's password", URL, source));
		for(Client& j : clients)
			EXPECT_EQ(j.c->waitFor<ProtocolMsg::NewResourceOnServer>(T).text, URL);
		const std::vector<uint8_t> got = download(pid, ca, URL);
		FileUtils::writeEntireFile(xdg + "/downloaded", got);
		EXPECT_EQ(sha256sumOf(xdg + "/downloaded"), sha256sumOf(source));

		// Chat still flows after all of that.
		chat(clients[1], "still here");
		EXPECT_TRUE(seesChat(clients[2], "ben", "still here"));

		for(const auto& [tid, mask] : blockedSignalsOfOtherThreads(pid))
			EXPECT_EQ(mask & ((1u << (SIGINT - 1)) | (1u << (SIGTERM - 1))),
			          (1u << (SIGINT - 1)) | (1u << (SIGTERM - 1)))
			    << "thread " << tid;

		server.sendSignal(SIGTERM);
		EXPECT_EQ(server.waitForExit(120), 0);
		EXPECT_NE(server.output().find("Closing...\n"), std::string::npos);
	}

	// After a restart: the users, the objects and the resource are there, the avatars are not.
	ServerProcessRunner server(xdg, {});
	ASSERT_TRUE(server.waitForLine(READY_LINE, START_TIMEOUT_S)) << server.output() << server.errorOutput();
	ASSERT_TRUE(server.waitForLine("ListenerThread: Successfully bound and listening on port 7600", START_TIMEOUT_S));
	Client again = joinRoot(server.pid(), ca);
	again.c->skipped_ids.clear();
	ProtocolMsg::LogInMessage log_in;
	log_in.username = "cleo";
	log_in.password = "cleo's password";
	again.c->send(log_in);
	again.c->waitFor<ProtocolMsg::LoggedInMessage>(T);
	for(uint32_t id : again.c->skipped_ids)
		EXPECT_TRUE(id != Protocol::AvatarCreated && id != Protocol::AvatarInitialSend)
		    << "an avatar of the earlier run was sent: " << id;
	ProtocolMsg::QueryObjectsInAABB query;
	query.min = Vec3f(0, 0, 0);
	query.max = Vec3f(20, 20, 20);
	again.c->send(query);
	const auto kept = again.c->waitFor<ProtocolMsg::ObjectInitialSend>(T);
	EXPECT_EQ(kept.object->uid, object_uid);
	EXPECT_EQ(kept.object->content, "changed by anna");
	EXPECT_EQ(kept.object->pos, Vec3d(5, 6, 8));
	EXPECT_EQ(kept.object->creator_name, "anna");
	// Dora's object in her own world is kept too.
	{
		Client own = joinWorld(server.pid(), ca, "dora");
		ProtocolMsg::LogInMessage dora;
		dora.username = "dora";
		dora.password = "dora's password";
		own.c->send(dora);
		own.c->waitFor<ProtocolMsg::LoggedInMessage>(T);
		ProtocolMsg::QueryObjectsInAABB around;
		around.min = Vec3f(60, 60, 60);
		around.max = Vec3f(80, 80, 80);
		own.c->send(around);
		const auto hers = own.c->waitFor<ProtocolMsg::ObjectInitialSend>(T);
		EXPECT_EQ(hers.object->content, "changed by dora");
		EXPECT_EQ(hers.object->pos, Vec3d(70, 71, 73));
		EXPECT_EQ(hers.object->creator_name, "dora");
	}
	const std::vector<uint8_t> got = download(server.pid(), ca, URL);
	FileUtils::writeEntireFile(xdg + "/downloaded_after_restart", got);
	EXPECT_EQ(sha256sumOf(xdg + "/downloaded_after_restart"), sha256sumOf(source));
	server.sendSignal(SIGTERM);
	EXPECT_EQ(server.waitForExit(120), 0);
}
