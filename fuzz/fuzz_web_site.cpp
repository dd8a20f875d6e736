// The web site's router: requests through the web connection worker's real loop and the site's
// WebServerRequestHandler over a small web data store on disk (public files, browser-client files,
// a generic page table) and a world state (resources, screenshots, map tiles, users with passwords,
// log-in sessions, a pending password reset, secrets and a script log), with development mode on or
// off; the public pages over a parcel, an auction, news and an event; the auction, buy, checkout
// and order pages over a running and a sold auction and two orders. WebSocket upgrades reach the
// hand-over, whose launcher reads frames from the connection. The administration actions and pages
// run with the administrator's session over records of every kind they show (orders, a sold
// auction with a lock, a transaction); what the actions add or change is restored for every input.
#include "foundation/CryptoHashes.h"
#include "foundation/Exception.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/FuzzSocket.h"
#include "networking/WebSocket.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/WebWorkerThread.h"
#include "website/ClientConnectionLauncher.h"
#include "website/WebDataStore.h"
#include "website/WebServerRequestHandler.h"
#include "world/WorldStateStore.h"

#include <cstdlib>
#include <filesystem>

namespace
{

// Reads a few frames, as a client worker would; checks the request copy holds no header views.
class ReadingLauncher : public ClientConnectionLauncher
{
public:
	void launchClientConnection(const RefCountedPtr<SocketInterface>& socket,
	                            const web::ParsedRequest* websocket_upgrade_request) override
	{
		if(!websocket_upgrade_request || !websocket_upgrade_request->headers.empty()) std::abort();
		uint8_t buf[64];
		for(int i = 0; i < 16; ++i)
			socket->readData(buf, 1 + (i * 13) % 64);
	}
};

WebDataStore& store()
{
	static WebDataStoreRef s = []
	{
		const std::string root = fuzz_files::dir();
		WebDataStoreRef st = new WebDataStore();
		st->fragments_dir = root + "/fragments";
		st->public_files_dir = root + "/public";
		st->webclient_dir = root + "/webclient";
		for(const char* d : {"/fragments", "/public", "/webclient", "/webclient/sub"})
			std::filesystem::create_directories(root + d);
		const auto write = [](const std::string& path, const std::string& text)
		{ fuzz_files::writeFile(path, (const uint8_t*)text.data(), text.size()); };
		write(st->public_files_dir + "/main.css", "body { color: red; }");
		write(st->public_files_dir + "/logo.png", "\x89PNG not really");
		write(st->webclient_dir + "/webclient.html", "<html></html>");
		write(st->webclient_dir + "/sub/x.js", "let x;");
		write(st->fragments_dir + "/generic_page_config.xml",
		      "<pages><page><page_title>T</page_title><fragment_path>f.htmlfrag</fragment_path>"
		      "<url_path>/about</url_path></page></pages>");
		write(st->fragments_dir + "/root_page.htmlfrag", "LATEST_NEWS_HTML LAND_PARCELS_FOR_SALE_HTML EVENTS_HTML");
		st->loadAndCompressFiles();
		return st;
	}();
	return *s;
}

// Users 0 and 1, each logged in by its cookie key ("admin-key", "user-key"), with passwords
// "password0" and "password1", a pending reset and secrets of user 1; made afresh for every input,
// which may sign up, log out, change a password or delete a secret.
void restoreAccounts(WorldStateStore& ws)
{
	WorldStateLock lock(ws.mutex);
	ws.user_id_to_users.clear();
	ws.name_to_users.clear();
	ws.user_web_sessions.clear();
	ws.user_secrets.clear();
	ws.user_web_messages.clear();
	ws.db_dirty_user_web_sessions.clear();
	ws.db_dirty_users.clear();
	ws.db_dirty_user_secrets.clear();
	ws.db_records_to_delete.clear();
	ws.read_only_mode = false;
	for(const auto& [id, key] : {std::pair<UserID, std::string>{0, "admin-key"}, {1, "user-key"}})
	{
		UserRef user = new User();
		user->id = id;
		user->name = "u<" + key;
		user->email_address = key + "@x.test";
		user->setNewPasswordAndSalt("password" + std::to_string(id));
		ws.user_id_to_users[id] = user;
		ws.name_to_users[user->name] = user;
		WebSessionRef session = new WebSession();
		session->id = WebSession::hashKey(key);
		session->user_id = id;
		ws.user_web_sessions[session->id] = session;
	}
	// A pending reset of user 1 for the token "fuzz-token".
	PasswordReset reset;
	reset.created_time = TimeStamp::now();
	const std::vector<uint8_t> hash = CryptoHashes::sha256OfString("fuzz-token");
	std::copy(hash.begin(), hash.end(), reset.token_hash.begin());
	ws.user_id_to_users[1]->password_resets.push_back(reset);
	for(const char* name : {"B", "a", "a<b"})
	{
		UserSecretRef secret = new UserSecret();
		secret->key = UserSecretKey{1, name};
		secret->value = std::string("value of ") + name;
		ws.user_secrets[secret->key] = secret;
	}
}

// The pages' world state, holding the web data store as the server's does, with resources, a
// screenshot, map tiles, the password pepper and a script log of user 1 (accounts: restoreAccounts).
WorldStateStore& worldState()
{
	static RefCountedPtr<WorldStateStore> w = []
	{
		const std::string root = fuzz_files::dir();
		std::filesystem::create_directories(root + "/resources");
		const auto write = [](const std::string& path, const std::string& text)
		{ fuzz_files::writeFile(path, (const uint8_t*)text.data(), text.size()); };
		RefCountedPtr<WorldStateStore> ws = new WorldStateStore();
		ws->web_data_store = &store();
		ws->resource_manager = new ResourceManager(root + "/resources");
		for(const char* URL : {"a.bin", "my file.jpg", "empty.bin"})
		{
			write(ws->resource_manager->localPathForURL(URL), std::string(URL) == "empty.bin" ? "" : "0123456789");
			ws->resource_manager->markResourcePresentForURL(URL);
		}
		ws->resource_manager->findOrCreateResourceForURL("absent.bin");
		write(root + "/shot.jpg", "JPEG");
		ScreenshotRef shot = new Screenshot();
		shot->id = 1;
		shot->local_path = root + "/shot.jpg";
		shot->state = Screenshot::ScreenshotState_done;
		ws->screenshots[1] = shot;
		ScreenshotRef missing = new Screenshot();
		missing->local_path = root + "/missing.png";
		missing->state = Screenshot::ScreenshotState_done;
		ws->map_tile_info.info[Vec3i(0, 0, 0)] = MapTileInfo{shot, nullptr};
		ws->map_tile_info.info[Vec3i(1, 0, 0)] = MapTileInfo{nullptr, missing};
		setPasswordHashPepper("fuzz pepper");
		UserScriptLogRef log = new UserScriptLog();
		for(int i = 0; i < 3; ++i)
		{
			ScriptLogMessage m;
			m.kind = i % 2;
			m.script_ob_uid = (UID)i;
			m.msg = "printed <" + std::to_string(i) + ">";
			log->messages.pushBack(m);
		}
		ws->user_script_logs[1] = log;
		// The public pages' records: parcel 1 of user 1 (writer: the administrator) with a running
		// auction, a published and a draft post by the administrator, an event.
		ParcelRef parcel = new Parcel();
		parcel->id = 1;
		parcel->owner_id = 1;
		parcel->writer_ids = {0};
		parcel->verts[1] = Vec2d(10, 0);
		parcel->verts[2] = Vec2d(10, 10);
		parcel->verts[3] = Vec2d(0, 10);
		parcel->zbounds = Vec2d(0, 10);
		parcel->computeAABB();
		parcel->screenshot_ids = {1};
		parcel->parcel_auction_ids = {1};
		ws->getRootWorldState()->parcels[1] = parcel;
		ParcelAuctionRef auction = new ParcelAuction();
		auction->id = 1;
		auction->parcel_id = 1;
		auction->auction_start_time = TimeStamp(0);
		auction->auction_end_time = TimeStamp(4000000000ull);
		auction->auction_start_price = 100;
		auction->auction_end_price = 10;
		auction->screenshot_ids = {1};
		ws->parcel_auctions[1] = auction;
		for(const uint64_t id : {1, 2})
		{
			NewsPostRef post = new NewsPost();
			post->id = id;
			post->creator_id = 0;
			post->state = id == 1 ? PostState_Published : PostState_Draft;
			post->title = "<b>news</b>";
			ws->news_posts[id] = post;
		}
		OrvEventRef event = new OrvEvent();
		event->id = 1;
		event->state = PostState_Published;
		event->end_time = TimeStamp(4000000000ull);
		event->title = "e<";
		ws->events[1] = event;
		return ws;
	}();
	return *w;
}

// What the administration actions add or change, put back for every input so the store stays
// small: parcels 1 (one screenshot, auction 1) and 2 (none), screenshot 1, auction 1, posts 1 and
// 2, tiles with screenshots 1 and none, LOD chunks of the root world, Ethereum transaction 1, no
// queued saves.
void restoreAdminRecords(WorldStateStore& ws)
{
	WorldStateLock lock(ws.mutex);
	const RefCountedPtr<PerWorldState> root = ws.getRootWorldState();
	Parcel& parcel = *root->parcels.at(1);
	parcel.owner_id = 1;
	parcel.admin_ids.clear();
	parcel.writer_ids = {0};
	parcel.screenshot_ids = {1};
	parcel.parcel_auction_ids = {1};
	parcel.nft_status = Parcel::NFTStatus_NotNFT;
	parcel.minting_transaction_id = Parcel().minting_transaction_id;
	if(!root->parcels.count(2))
	{
		ParcelRef second = new Parcel();
		second->id = 2;
		second->owner_id = 1;
		second->verts[0] = Vec2d(20, 0);
		second->verts[1] = Vec2d(30, 0);
		second->verts[2] = Vec2d(30, 10);
		second->verts[3] = Vec2d(20, 10);
		second->zbounds = Vec2d(0, 10);
		second->computeAABB();
		root->parcels[2] = second;
	}
	root->parcels.at(2)->screenshot_ids.clear();
	std::erase_if(ws.screenshots, [](const auto& entry) { return entry.first != 1; });
	std::erase_if(ws.parcel_auctions, [](const auto& entry) { return entry.first != 1; });
	// Parcel 2's sold auction comes back with the sales records.
	std::erase_if(ws.news_posts, [](const auto& entry) { return entry.first > 2; });
	ws.parcel_auctions.at(1)->auction_end_time = TimeStamp(4000000000ull);
	ws.map_tile_info.info[Vec3i(0, 0, 0)].cur_tile_screenshot = ws.screenshots.at(1);
	ws.map_tile_info.info[Vec3i(1, 0, 0)].cur_tile_screenshot = nullptr;
	for(int i = 0; i < 3; ++i)
	{
		LODChunkRef chunk = new LODChunk();
		chunk->coords = Vec3i(i, 0, 0);
		chunk->needs_rebuild = i == 0;
		root->lod_chunks[chunk->coords] = chunk;
	}
	root->db_dirty_parcels.clear();
	root->db_dirty_lod_chunks.clear();
	ws.db_dirty_screenshots.clear();
	ws.db_dirty_parcel_auctions.clear();
	ws.db_dirty_news_posts.clear();
	ws.server_admin_message.clear();
	ws.feature_flag_info = FeatureFlagInfo();
	ws.map_tile_info.db_dirty = false;
	ws.force_dyn_tex_update = false;
	// Transaction 1 of parcel 1, submitted, the id counter after it.
	ws.eth_transactions.clear();
	OrvEthTransactionRef txn = new OrvEthTransaction();
	txn->id = 1;
	txn->parcel_id = 1;
	txn->state = OrvEthTransaction::State_Submitted;
	txn->user_eth_address = "0x00000000000000000000000000000000000000aa";
	txn->error_msg = "gas <";
	ws.eth_transactions[1] = txn;
	ws.next_eth_transaction_id = 2;
	ws.db_dirty_eth_transactions.clear();
	ws.db_records_to_delete.clear();
	ws.eth_info = EthInfo();
}

// The sales records the auction, buy and order pages and the administration lists read and the
// checkout changes, put back for every input: auction 1 running and unlocked, auction 2 of parcel 2
// sold to order 1 after a lock (parcel 2 also names auction 9, which does not exist), orders 1
// (user 1, confirmed, with Coinbase texts to escape and long PayPal data), 2 (the administrator's)
// and 3 (of no user), three marketplace listings (one of no parcel), the seller's address among the
// credentials.
void restoreSalesRecords(WorldStateStore& ws)
{
	WorldStateLock lock(ws.mutex);
	ParcelAuction& running = *ws.parcel_auctions.at(1);
	running.auction_state = ParcelAuction::AuctionState_ForSale;
	running.auction_locks.clear();
	running.last_locked_time = TimeStamp(0);
	running.lock_duration = 0;
	ParcelAuctionRef sold = new ParcelAuction();
	sold->id = 2;
	sold->parcel_id = 2;
	sold->auction_state = ParcelAuction::AuctionState_Sold;
	sold->auction_start_time = TimeStamp(1000);
	sold->auction_end_time = TimeStamp(2000);
	sold->sold_price = 964.67;
	sold->sold_time = TimeStamp(1500);
	sold->order_id = 1;
	sold->screenshot_ids = {1};
	sold->auction_locks = {AuctionLock(TimeStamp(1200), 600, 1)};
	ws.parcel_auctions[2] = sold;
	ws.getRootWorldState()->parcels.at(2)->parcel_auction_ids = {2, 9};
	ws.orders.clear();
	for(const uint64_t id : {1, 2, 3})
	{
		OrderRef order = new Order();
		order->id = id;
		order->user_id = id == 1 ? 1 : id == 2 ? 0 : 9;
		order->parcel_id = 2;
		order->gross_payment = 964.67;
		order->currency = "EUR";
		order->payer_email = "p<@x.test";
		order->confirmed = id == 1;
		if(id == 1)
		{
			order->coinbase_charge_code = "C<b>";
			order->coinbase_status = "&amp;";
			order->paypal_data = std::string(59, 'd') + "&<" + std::string(40, 'e');
		}
		ws.orders[id] = order;
	}
	ws.next_order_id = 4;
	ws.db_dirty_orders.clear();
	ws.listed_for_sale_parcel_ids = {2, 77, 1};
	ws.credentials["paypal_sandbox_business_email"] = "seller@x.test";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if(size < 1) return 0;
	const uint8_t control = data[0];
	static ReadingLauncher launcher;
	RefCountedPtr<WebServerRequestHandler> handler = new WebServerRequestHandler();
	handler->data_store = &store();
	handler->world_state = &worldState();
	restoreAccounts(worldState());
	restoreAdminRecords(worldState());
	restoreSalesRecords(worldState());
	worldState().read_only_mode = (control & 4) != 0;
	handler->server = &launcher;
	handler->dev_mode = (control & 2) != 0;

	RefCountedPtr<FuzzSocket> socket = new FuzzSocket(data + 1, size - 1);
	socket->piece_size = (control & 0x80) ? 1 + (control & 31) : SIZE_MAX;
	RefCountedPtr<web::WorkerThread> worker = new web::WorkerThread(
	    0, RefCountedPtr<SocketInterface>(socket.getPointer()), handler, /*tls_connection=*/(control & 1) != 0);
	try
	{
		worker->handleRequests();
	}
	catch(quelm::Exception&)
	{
	}
	return 0;
}
