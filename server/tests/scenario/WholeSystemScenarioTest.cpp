// The whole system as a new user lives it, all against one morlevant_server process started the
// way scripts/run starts it: in a network namespace of its own, on a state directory made by
// scripts/prepare-state-dir with the default web data. Chromium signs up on the site and opens the
// web client; game clients over TLS log in, build a scripted object, upload a model and a texture
// and watch their level-of-detail files appear; the administrator auctions a parcel through the
// administration pages and the user buys it through a stand-in PayPal, after which the user may
// build in it and others may not; then SIGTERM, a restart on the same directory, and everything is
// still there. Each failure names the step it belongs to.
#include "foundation/Exception.h"
#include "foundation/FileUtils.h"
#include "graphics/mesh/BatchedMesh.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "sales/tests/FakePayPal.h"
#include "server/ClientProtocolMessages.h"
#include "server/tests/ServerProcessClients.h"
#include "server/tests/ServerProcessRunner.h"
#include "world/DependencyURLs.h"
#include "world/LODChunk.h"
#include "world/LODChunkCoords.h"
#include "world/ResourceManager.h"
#include "world/WorldMaterial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>

using namespace server_test;

namespace
{

constexpr double START_TIMEOUT_S = 300;
constexpr double T = PROCESS_REPLY_TIMEOUT_S;
constexpr double BROWSER_TIMEOUT_S = 600;
constexpr double LOD_TIMEOUT_S = 600;   // simplifying the model under the sanitizer on a loaded machine
constexpr double CHUNK_TIMEOUT_S = 600; // passes 30 s apart, each building under the sanitizer
const std::string READY_LINE = "Creating Lua scripts for objects...";
const std::string BROWSER_DIR = std::string(MORLEVANT_SOURCE_DIR) + "/website/tests/browser";

const std::string ADMIN = "erin";
const std::string USER = "felix";
const std::string PASSWORD = "felix and erin's password";

// The counter lives in the object's storage, so that it outlives a restart; the line printed at
// load time shows the script ran again from start-up with the stored count.
const std::string SCRIPT = "--lua\n"
                           "local kept = objectstorage.getItem('uses')\n"
                           "print('scenario script loaded, used ' .. tostring(kept and kept.n or 0) .. ' times')\n"
                           "function onUserUsedObject(av, ob)\n"
                           "  local t = objectstorage.getItem('uses')\n"
                           "  local n = (t and t.n or 0) + 1\n"
                           "  objectstorage.setItem('uses', {n = n})\n"
                           "  ob.content = 'used ' .. n .. ' times'\n"
                           "end\n";
const Vec3d OBJECT_POS(3, 4, 5);

// A parcel of the root world's initial layout, which a fresh state directory gets at start-up: the
// square from (5, 50) to (25, 70), from 1 m below the ground to 10 m above it.
const std::string PARCEL_ID = "10";
const Vec3d IN_PARCEL(15, 60, 2);
const std::string OTHER_USER = "gwen"; // signs up on the game port; no buyer of anything
// Start and end price the same: the price cannot fall while the test runs. Cents, so that the
// pages' fixed and shortest forms of it read alike.
const std::string AUCTION_PRICE = "123.45";

// The stand-in PayPal listens inside the server's namespace; the server reads where from its
// credentials at start-up, before the fake can start, so its port is fixed.
constexpr int PAYPAL_PORT = 8443;
const std::string PAYPAL_SELLER = "seller@morlevant.test";
const std::string PAYPAL_PDT_TOKEN = "scenario PDT token";
const std::string PARCEL_REFUSED = "You do not have the permissions to create the object with this position.";

const std::string MODEL_SOURCE = "/usr/share/glmark2/models/bunny.obj";
const std::string TEXTURE_SOURCE = "/usr/share/glmark2/textures/terrain-grasslight-512.jpg";
const std::string MODEL_URL = "scenario_bunny.obj";
const std::string TEXTURE_URL = "scenario_terrain.jpg";

std::vector<std::string> lodURLs()
{
	return {makeLODModelURL(MODEL_URL, 1), makeLODModelURL(MODEL_URL, 2),
	        makeLODTextureURL(TEXTURE_URL, 0, 1, /*has_alpha=*/false),
	        makeLODTextureURL(TEXTURE_URL, 0, 2, /*has_alpha=*/false)};
}

// Runs one step: each failure inside it carries the step's name, and a throw ends the step as a
// failure. False once the test has failed, so that later steps, which build on it, do not run.
bool runStep(const std::string& name, const std::function<void()>& step)
{
	SCOPED_TRACE(name);
	try
	{
		step();
	}
	catch(std::exception& e)
	{
		ADD_FAILURE() << e.what();
	}
	catch(quelm::Exception& e)
	{
		ADD_FAILURE() << "quelm::Exception: " << e.what();
	}
	return !testing::Test::HasFailure();
}

struct Scenario
{
	Scenario()
	{
		xdg = NetTest::makeTempDir();
		state_dir = xdg + "/Morlevant/server_data";
		std::filesystem::create_directories(xdg + "/Morlevant");
		ca = state_dir + "/MyCertificate.crt";
	}

	std::string resourcePath(const std::string& URL) const
	{
		return state_dir + "/server_resources/" + ResourceManager::escapeURLForFileName(URL);
	}

	std::string xdg, state_dir, ca;
	std::string session_cookie; // the user's, from the browser
	UID avatar_uid = INVALID_UID;
	UID object_uid = INVALID_UID;
	std::string auction_id, order_id;
	UID parcel_object_uid = INVALID_UID; // the user's first object in the bought parcel
};

std::unique_ptr<ServerProcessRunner> startServer(const Scenario& s)
{
	auto server = std::make_unique<ServerProcessRunner>(s.xdg, std::vector<std::string>{});
	if(!server->waitForLine(READY_LINE, START_TIMEOUT_S) ||
	   !server->waitForLine("ListenerThread: Successfully bound and listening on port 7600", START_TIMEOUT_S))
		throw std::runtime_error("the server did not start:\n" + server->output() + server->errorOutput());
	return server;
}

// Prints what the server running at the end said, when the test has failed.
struct PrintOnFailure
{
	std::unique_ptr<ServerProcessRunner>& s;
	~PrintOnFailure()
	{
		if(testing::Test::HasFailure() && s) std::cout << "server output:\n" << s->output() << s->errorOutput();
	}
};

std::string valueAfter(const std::string& text, const std::string& prefix)
{
	const size_t at = text.find(prefix);
	if(at == std::string::npos) return std::string();
	const size_t begin = at + prefix.size();
	return text.substr(begin, text.find('\n', begin) - begin);
}

// A page of the site as curl gets it with the user's session cookie.
std::string sitePageWithCookie(ServerProcessRunner& server, const Scenario& s, const std::string& path)
{
	std::string page;
	const int status = server.runInNamespace({"curl", "-sS", "--max-time", "60", "--cacert", s.ca, "-b",
	                                          "site-b=" + s.session_cookie, "https://localhost" + path},
	                                         90, page);
	if(status != 0) throw std::runtime_error("curl failed (" + std::to_string(status) + "): " + page);
	return page;
}

// Waits, with a deadline, for every file to exist; the missing ones in missing_out.
bool filesAppear(const std::vector<std::string>& paths, double timeout_s, std::string& missing_out)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
	for(int i = 0; i < 100000; ++i)
	{
		missing_out.clear();
		for(const std::string& p : paths)
			if(!std::filesystem::exists(p)) missing_out += p + " ";
		if(missing_out.empty()) return true;
		if(std::chrono::steady_clock::now() > deadline) return false;
		// Files appear with no event the test can wait on from outside the process.
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	return false;
}

void expectSameBytes(const std::vector<uint8_t>& got, const std::string& path, const std::string& what)
{
	const std::string want = FileUtils::readEntireFile(path);
	EXPECT_EQ(got.size(), want.size()) << what;
	EXPECT_TRUE(std::string(got.begin(), got.end()) == want) << what;
}

// A client of the user's own world, logged in as the user, with an avatar.
Client userInOwnWorld(ServerProcessRunner& server, const Scenario& s)
{
	Client c = joinWorld(server.pid(), s.ca, USER);
	logIn(c, USER, PASSWORD);
	createAvatar(c);
	return c;
}

// The object as the server sends it to a client that asks for the objects around it.
RefCountedPtr<WorldObject> queryObject(Client& c, UID uid)
{
	ProtocolMsg::QueryObjectsInAABB query;
	query.min = Vec3f(0, 0, 0);
	query.max = Vec3f(10, 10, 10);
	c.c->send(query);
	return nextAbout<ProtocolMsg::ObjectInitialSend>(c, uid).object;
}

void useAndSeeContent(Client& user, Client& viewer, UID uid, const std::string& content)
{
	ProtocolMsg::UserUsedObjectMessage used;
	used.uid = uid;
	user.c->send(used);
	EXPECT_EQ(nextAbout<ProtocolMsg::ObjectContentChanged>(viewer, uid).content, content);
}

// Whether the chunk's combined mesh, downloaded as a client would, has triangles: only the
// object's model gives it any.
bool chunkHoldsTheModel(ServerProcessRunner& server, const Scenario& s, const LODChunk& chunk)
{
	const std::vector<uint8_t> bytes = download(server.pid(), s.ca, chunk.mesh_url);
	if(bytes.empty()) return false;
	return readBatchedMeshFromBuffer(bytes.data(), bytes.size())->numIndices() > 0;
}

// The chunk of the objects' cell as a client that joins the user's world gets it at set-up, once
// it has been built with the model in it: the builder's passes are 30 s apart, so the
// test joins again until then, within the deadline.
void joinerGetsTheObjectsChunk(ServerProcessRunner& server, const Scenario& s)
{
	const std::optional<Vec3i> coords = lodChunkCoordsForPoint((float)OBJECT_POS.x, (float)OBJECT_POS.y);
	ASSERT_TRUE(coords.has_value());
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(CHUNK_TIMEOUT_S);
	for(int attempt = 0; attempt < 1000; ++attempt)
	{
		Client joiner = joinWorld(server.pid(), s.ca, USER);
		// Set-up sends the chunks; the answer to a query, read after the set-up, closes them.
		ProtocolMsg::QueryObjectsInAABB query;
		query.min = Vec3f(0, 0, 0);
		query.max = Vec3f(10, 10, 10);
		joiner.c->send(query);
		LODChunkRef chunk;
		uint32_t id = 0;
		for(int i = 0; i < 10000; ++i)
		{
			BufferInStream& m =
			    joiner.c->waitForMessageOf({Protocol::LODChunkInitialSend, Protocol::ObjectInitialSend}, T, id);
			if(id == Protocol::ObjectInitialSend) break;
			ProtocolMsg::LODChunkInitialSend sent;
			sent.read(m, joiner.c->protocolVersion());
			if(sent.chunk->coords == *coords) chunk = sent.chunk;
		}
		if(chunk && !chunk->mesh_url.empty() && chunkHoldsTheModel(server, s, *chunk)) return;
		ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the object's chunk was not built with its model";
		// The next pass comes with no event a client can wait on.
		std::this_thread::sleep_for(std::chrono::seconds(1));
	}
	FAIL() << "the object's chunk was not built with its model";
}

void browserSignsUpAndOpensTheWebClient(ServerProcessRunner& server, Scenario& s)
{
	std::string output;
	const int status = server.runInNamespace({"/usr/bin/python3", BROWSER_DIR + "/signup_and_webclient_test.py",
	                                          "https://localhost", s.ca, ADMIN, USER, PASSWORD},
	                                         BROWSER_TIMEOUT_S, output);
	ASSERT_EQ(status, 0) << output;
	ASSERT_NE(output.find("\nPASS\n"), std::string::npos) << output;
	s.session_cookie = valueAfter(output, "session cookie: ");
	ASSERT_FALSE(s.session_cookie.empty()) << output;
}

void clientsBuildAScriptedObject(ServerProcessRunner& server, Scenario& s)
{
	Client user = userInOwnWorld(server, s);
	s.avatar_uid = user.avatar_uid;
	ProtocolMsg::CreateObject create = newObject(OBJECT_POS, "");
	create.object->content = "not used yet";
	user.c->send(create);
	const RefCountedPtr<WorldObject> made = user.c->waitFor<ProtocolMsg::ObjectCreated>(T).object;
	ASSERT_EQ(made->creator_name, USER);
	s.object_uid = made->uid;

	ProtocolMsg::ObjectFullUpdate full;
	full.object = made;
	full.object->script = SCRIPT;
	user.c->send(full);
	ASSERT_TRUE(server.waitForLine("LUA: scenario script loaded, used 0 times", T));

	Client viewer = joinWorld(server.pid(), s.ca, USER);
	bool saw_avatar = false;
	for(int i = 0; i < 1000 && !saw_avatar; ++i)
		saw_avatar = viewer.c->waitFor<ProtocolMsg::AvatarInitialSend>(T).avatar->uid == s.avatar_uid;
	EXPECT_TRUE(saw_avatar) << "the second client did not see the user's avatar";
	const RefCountedPtr<WorldObject> seen = queryObject(viewer, s.object_uid);
	EXPECT_EQ(seen->content, "not used yet");
	EXPECT_EQ(seen->pos, OBJECT_POS);
	EXPECT_EQ(seen->creator_name, USER);
	useAndSeeContent(user, viewer, s.object_uid, "used 1 times");
}

void objectUsesAnUploadedModelAndTexture(ServerProcessRunner& server, Scenario& s)
{
	Client user = userInOwnWorld(server, s);
	RefCountedPtr<WorldObject> ob = queryObject(user, s.object_uid);
	ob->model_url = MODEL_URL;
	ob->max_model_lod_level = 2;
	RefCountedPtr<WorldMaterial> material = new WorldMaterial();
	material->colour_texture_url = TEXTURE_URL;
	ob->materials = {material};
	ProtocolMsg::ObjectFullUpdate full;
	full.object = ob;
	user.c->send(full);

	// The server asks the object's writer for what it does not have yet; the client sends each.
	std::set<std::string> asked;
	for(int i = 0; i < 2; ++i)
		asked.insert(user.c->waitFor<ProtocolMsg::GetFile>(T).text);
	EXPECT_EQ(asked, (std::set<std::string>{MODEL_URL, TEXTURE_URL}));
	ASSERT_TRUE(upload(server.pid(), s.ca, USER, PASSWORD, MODEL_URL, MODEL_SOURCE));
	ASSERT_TRUE(upload(server.pid(), s.ca, USER, PASSWORD, TEXTURE_URL, TEXTURE_SOURCE));

	std::vector<std::string> paths;
	for(const std::string& URL : lodURLs())
		paths.push_back(s.resourcePath(URL));
	std::string missing;
	EXPECT_TRUE(filesAppear(paths, LOD_TIMEOUT_S, missing)) << "no level-of-detail file " << missing;

	Client viewer = joinWorld(server.pid(), s.ca, USER);
	const RefCountedPtr<WorldObject> seen = queryObject(viewer, s.object_uid);
	EXPECT_EQ(seen->model_url, MODEL_URL);
	ASSERT_EQ(seen->materials.size(), 1u);
	EXPECT_EQ(seen->materials[0]->colour_texture_url, TEXTURE_URL);
	expectSameBytes(download(server.pid(), s.ca, MODEL_URL), MODEL_SOURCE, "the model downloaded");

	// Scripted objects stay out of the chunks (a script may move them): a second object, without
	// one, puts the model into the chunk of the cell.
	ProtocolMsg::CreateObject scenery = newObject(OBJECT_POS + Vec3d(1, 1, 0), MODEL_URL);
	scenery.object->materials = {material};
	user.c->send(scenery);
	EXPECT_EQ(user.c->waitFor<ProtocolMsg::ObjectCreated>(T).object->model_url, MODEL_URL);

	joinerGetsTheObjectsChunk(server, s);
}

// A client of the root world, logged in.
Client inRootWorld(ServerProcessRunner& server, const Scenario& s, const std::string& name, const std::string& password)
{
	Client c = joinWorld(server.pid(), s.ca, "");
	logIn(c, name, password);
	return c;
}

// The user creates an object in the parcel; a second client of the root world gets it.
UID userCreatesInTheParcel(ServerProcessRunner& server, const Scenario& s)
{
	Client user = inRootWorld(server, s, USER, PASSWORD);
	Client viewer = joinWorld(server.pid(), s.ca, "");
	user.c->send(newObject(IN_PARCEL, ""));
	const RefCountedPtr<WorldObject> made = user.c->waitFor<ProtocolMsg::ObjectCreated>(T).object;
	EXPECT_EQ(made->creator_name, USER);
	const RefCountedPtr<WorldObject> seen = nextAbout<ProtocolMsg::ObjectCreated>(viewer, made->uid).object;
	EXPECT_EQ(seen->creator_name, USER);
	EXPECT_EQ(seen->pos, IN_PARCEL);
	return made->uid;
}

// The refusal of an object in the parcel, and that no such object exists.
void refusedInTheParcel(Client& c, ServerProcessRunner& server, const Scenario& s)
{
	c.c->send(newObject(IN_PARCEL, ""));
	EXPECT_EQ(c.c->waitFor<ProtocolMsg::ErrorMessage>(T).text, PARCEL_REFUSED) << c.name;
	Client looker = joinWorld(server.pid(), s.ca, "");
	for(const RefCountedPtr<WorldObject>& ob : allObjects(looker))
		EXPECT_NE(ob->creator_name, c.name) << "an object of " << c.name << " at " << ob->pos.toString();
}

std::string runBrowserScript(ServerProcessRunner& server, const std::vector<std::string>& script_and_args)
{
	std::vector<std::string> argv = {"/usr/bin/python3", BROWSER_DIR + "/" + script_and_args[0]};
	argv.insert(argv.end(), script_and_args.begin() + 1, script_and_args.end());
	std::string output;
	const int status = server.runInNamespace(argv, BROWSER_TIMEOUT_S, output);
	if(status != 0 || output.find("\nPASS\n") == std::string::npos)
		throw std::runtime_error(script_and_args[0] + " exited with " + std::to_string(status) + ":\n" + output);
	return output;
}

void parcelAuctionedBoughtAndBuiltIn(ServerProcessRunner& server, Scenario& s)
{
	// Before the sale the parcel is the administrator's: the user may not build in it.
	{
		Client user = inRootWorld(server, s, USER, PASSWORD);
		refusedInTheParcel(user, server, s);
	}

	const std::string out_dir = s.xdg + "/browser";
	std::filesystem::create_directories(out_dir);
	const std::string admin_output =
	    runBrowserScript(server, {"admin_parcel_auction_test.py", "https://localhost", s.ca, out_dir, ADMIN, PASSWORD,
	                              PARCEL_ID, AUCTION_PRICE});
	EXPECT_TRUE(server.waitForLine("Created screenshots for parcel " + PARCEL_ID, T));
	s.auction_id = valueAfter(admin_output, "AUCTION ");
	ASSERT_FALSE(s.auction_id.empty()) << admin_output;

	std::unique_ptr<FakePayPalTest::FakePayPal> paypal;
	inNamespaceOf(
	    server.pid(),
	    [&] { paypal = std::make_unique<FakePayPalTest::FakePayPal>(PAYPAL_SELLER, PAYPAL_PDT_TOKEN, PAYPAL_PORT); });
	paypal->setNotificationCAFile(s.ca);
	// The browser trusts the site's certificate and the stand-in's.
	const std::string purchase_output =
	    runBrowserScript(server, {"paypal_purchase_test.py", "https://localhost",
	                              s.ca + ":" + NetTest::getTestCertificates().server_cert, out_dir, USER, PASSWORD,
	                              s.auction_id, PARCEL_ID, AUCTION_PRICE});
	s.order_id = valueAfter(purchase_output, "ORDER ");
	ASSERT_FALSE(s.order_id.empty()) << purchase_output;
	// The notification was checked with the stand-in before the order counted as paid.
	EXPECT_GE(paypal->waitForValidations(1), 1u);
	paypal.reset();

	s.parcel_object_uid = userCreatesInTheParcel(server, s);
	Client other = joinWorld(server.pid(), s.ca, "");
	signUp(other, OTHER_USER);
	refusedInTheParcel(other, server, s);
}

// The parcel, its auction and its order as the site shows them to the buyer.
void saleShownOnTheSite(ServerProcessRunner& server, const Scenario& s)
{
	const std::string parcel = sitePageWithCookie(server, s, "/parcel/" + PARCEL_ID);
	EXPECT_NE(parcel.find("<p>Owner: " + USER + "</p>"), std::string::npos) << parcel;
	const std::string auction = sitePageWithCookie(server, s, "/parcel_auction/" + s.auction_id);
	EXPECT_NE(auction.find("Auction result: sold for &euro;" + AUCTION_PRICE + "."), std::string::npos) << auction;
	const std::string order = sitePageWithCookie(server, s, "/order/" + s.order_id);
	EXPECT_NE(order.find("payment confirmed: true"), std::string::npos) << order;
	EXPECT_NE(order.find("payment amount: " + AUCTION_PRICE + " EUR"), std::string::npos) << order;
}

void everythingSurvivesARestart(std::unique_ptr<ServerProcessRunner>& server, Scenario& s)
{
	server->sendSignal(SIGTERM);
	ASSERT_EQ(server->waitForExit(120), 0);
	ASSERT_NE(server->output().find("Closing...\n"), std::string::npos);
	server.reset();

	server = startServer(s);
	// The script ran again from start-up and read the stored counter.
	EXPECT_TRUE(server->waitForLine("LUA: scenario script loaded, used 1 times", T));
	// The web session is kept: the cookie still logs the user in on the site.
	const std::string account = sitePageWithCookie(*server, s, "/account");
	EXPECT_NE(account.find("You are logged in as <a href=\"/account\">" + USER + "</a>"), std::string::npos) << account;
	// Both users log in anew on the game port.
	{
		Client admin = joinWorld(server->pid(), s.ca, "");
		logIn(admin, ADMIN, PASSWORD);
	}
	Client user = userInOwnWorld(*server, s);
	Client viewer = joinWorld(server->pid(), s.ca, USER);
	const RefCountedPtr<WorldObject> kept = queryObject(viewer, s.object_uid);
	EXPECT_EQ(kept->script, SCRIPT);
	EXPECT_EQ(kept->content, "used 1 times");
	EXPECT_EQ(kept->model_url, MODEL_URL);
	useAndSeeContent(user, viewer, s.object_uid, "used 2 times");

	expectSameBytes(download(server->pid(), s.ca, MODEL_URL), MODEL_SOURCE, "the model after the restart");
	expectSameBytes(download(server->pid(), s.ca, TEXTURE_URL), TEXTURE_SOURCE, "the texture after the restart");
	for(const std::string& URL : lodURLs())
		EXPECT_FALSE(download(server->pid(), s.ca, URL).empty()) << URL << " after the restart";
	joinerGetsTheObjectsChunk(*server, s);

	// The sold parcel: its owner, auction and order, the object built in it, and building still
	// allowed to the owner alone.
	saleShownOnTheSite(*server, s);
	{
		Client looker = joinWorld(server->pid(), s.ca, "");
		bool kept_in_parcel = false;
		for(const RefCountedPtr<WorldObject>& ob : allObjects(looker))
			kept_in_parcel = kept_in_parcel || (ob->uid == s.parcel_object_uid && ob->pos == IN_PARCEL);
		EXPECT_TRUE(kept_in_parcel) << "the object in the parcel after the restart";
	}
	EXPECT_NE(userCreatesInTheParcel(*server, s), s.parcel_object_uid);
	{
		Client other = inRootWorld(*server, s, OTHER_USER, OTHER_USER + "'s password");
		refusedInTheParcel(other, *server, s);
	}

	server->sendSignal(SIGTERM);
	EXPECT_EQ(server->waitForExit(120), 0);
}

void prepareStateDirAndStart(const Scenario& s, std::unique_ptr<ServerProcessRunner>& server)
{
	std::string output;
	ASSERT_EQ(NetTest::runProgram({std::string(MORLEVANT_SOURCE_DIR) + "/scripts/prepare-state-dir", s.state_dir}, 60.0,
	                              output),
	          0)
	    << output;
	// The browser client is not part of this tree: its stand-in page, which speaks the client protocol
	// up to the log-in message, takes the default placeholder's place.
	FileUtils::writeEntireFile(s.state_dir + "/webclient/webclient.html",
	                           FileUtils::readEntireFile(BROWSER_DIR + "/webclient_test.html"));
	// PayPal is the stand-in at a fixed port of the server's namespace, its certificate signed by
	// the test CA.
	const std::string paypal_host = "127.0.0.1:" + std::to_string(PAYPAL_PORT);
	const std::string credentials = s.state_dir + "/morlevant_server_credentials.txt";
	std::string text = FileUtils::readEntireFile(credentials);
	for(const auto& [key, value] :
	    std::vector<std::pair<std::string, std::string>>{{"paypal_sandbox_business_email", PAYPAL_SELLER},
	                                                     {"paypal_sandbox_PDT_token", PAYPAL_PDT_TOKEN},
	                                                     {"site_base_url", "https://localhost"},
	                                                     {"paypal_payment_host", paypal_host},
	                                                     {"paypal_ipn_validation_host", paypal_host},
	                                                     {"paypal_pdt_host", paypal_host},
	                                                     {"sales_tls_ca_file", NetTest::getTestCertificates().ca_cert}})
		text += key + ":" + value + "\n";
	FileUtils::writeEntireFile(credentials, text);
	server = startServer(s);
}

} // namespace

TEST(WholeSystemScenarioTest, ANewUserSignsUpBuildsWithUploadsBuysAParcelAndFindsItAllAfterARestart)
{
	const std::string reason = namespaceUnavailableReason();
	if(!reason.empty()) GTEST_SKIP() << reason;
	if(::access("/usr/bin/chromium", X_OK) != 0)
		GTEST_SKIP() << "Debian's chromium is not installed (scripts/install-deps)";
	for(const std::string& path : {MODEL_SOURCE, TEXTURE_SOURCE})
		if(!std::filesystem::exists(path)) GTEST_SKIP() << path << " is missing (glmark2-data, scripts/install-deps)";

	Scenario s;
	std::unique_ptr<ServerProcessRunner> server;
	bool ok = runStep("setting up", [&] { prepareStateDirAndStart(s, server); });
	PrintOnFailure print_on_failure{server};
	if(!ok) return;
	ok = runStep("step 1 (the browser signs up the administrator and the user and opens the web client)",
	             [&] { browserSignsUpAndOpensTheWebClient(*server, s); }) &&
	     runStep("step 2 (a game client builds a scripted object, a second client sees it used)",
	             [&] { clientsBuildAScriptedObject(*server, s); }) &&
	     runStep("step 3 (a model and a texture uploaded for the object, their level-of-detail files and chunk made)",
	             [&] { objectUsesAnUploadedModelAndTexture(*server, s); });
	ok = ok && runStep("step 4 (an auction through the administration pages, a PayPal purchase, building in the "
	                   "bought parcel)",
	                   [&]
	                   {
		                   parcelAuctionedBoughtAndBuiltIn(*server, s);
		                   saleShownOnTheSite(*server, s);
	                   });
	if(ok)
		runStep("step 5 (SIGTERM and a restart on the same state directory)",
		        [&] { everythingSurvivesARestart(server, s); });
}
