// The site over a world state that every administration action has something to change in: the
// administrator (user 0) and user 5, each with a live session; root-world parcels 10 (two
// screenshots), 11 (none) and 12 (one); auction 1 of parcel 10; a news post; two map tiles; LOD
// chunks of the root world and of world "alice"; all saved to a database file in the site's
// temporary folder. Helpers snapshot everything an action may change and save and reload it.
#pragma once

#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "server/tests/support/ConsoleCapture.h"
#include "website/tests/PublicPagesTestSupport.h"

#include <sstream>
#include <string>
#include <tuple>

namespace AdminTest
{

inline constexpr const char* ACCESS_DENIED = "Access denied sorry.";
inline const std::string HASH = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct AdminSite
{
	AdminSite()
	{
		site.world_state->resource_manager = new ResourceManager(site.dirs.root + "/resources");
		db_path = site.dirs.root + "/state.bin";
		WorldStateStore& ws = *site.world_state;
		ws.createNewDatabase(db_path);
		admin_key = site.addUser(0, "admin");
		user_key = site.addUser(5, "user five");
		ParcelRef p10 = site.addParcel(10, 5, 0, 0);
		ParcelRef p11 = site.addParcel(11, 5, 100, 0);
		ParcelRef p12 = site.addParcel(12, 5, 200, 0);
		site.addScreenshot(101, Screenshot::ScreenshotState_done);
		site.addScreenshot(102, Screenshot::ScreenshotState_done);
		site.addScreenshot(103, Screenshot::ScreenshotState_done);
		WorldStateLock lock(ws.mutex);
		p10->screenshot_ids = {101, 102};
		p12->screenshot_ids = {103};
		p10->nft_status = Parcel::NFTStatus_MintingNFT;
		ParcelAuctionRef auction = new ParcelAuction();
		auction->id = 1;
		auction->parcel_id = 10;
		auction->auction_start_time = TimeStamp(1000);
		auction->auction_end_time = TimeStamp(4000000000ull);
		auction->screenshot_ids = {101, 102};
		ws.parcel_auctions[1] = auction;
		p10->parcel_auction_ids = {1};
		NewsPostRef post = new NewsPost();
		post->id = 1;
		ws.news_posts[1] = post;
		for(int x = 0; x < 2; ++x)
		{
			ScreenshotRef tile_shot = new Screenshot();
			tile_shot->id = 200 + x;
			tile_shot->is_map_tile = true;
			tile_shot->state = Screenshot::ScreenshotState_done;
			ws.map_tile_info.info[Vec3i(x, 0, 3)] = MapTileInfo{tile_shot, nullptr};
		}
		ws.world_states["alice"] = new PerWorldState();
		for(int i = 0; i < 5; ++i)
			for(PerWorldState* world : {ws.getRootWorldState().ptr(), ws.world_states["alice"].ptr()})
			{
				LODChunkRef chunk = new LODChunk();
				chunk->coords = Vec3i(i, 0, 0);
				chunk->needs_rebuild = i < 2;
				world->lod_chunks[chunk->coords] = chunk;
			}
		ws.markEverythingDirty();
		for(auto& [name, world] : ws.world_states)
			for(auto& [coords, chunk] : world->lod_chunks)
				world->db_dirty_lod_chunks.insert(chunk);
		ws.feature_flag_info.db_dirty = true;
		ws.serialiseToDisk();
		ws.changed = 0;
	}

	// Transactions 3 and 9 of parcel 10 (addresses "0xthree" and "0xnine"), 5 of parcel 12, all in
	// state Submitted with nonce 4 and hash 11..11; 3 and 5 saved, 9 only queued for saving; the id counter at 10.
	void addTransactions()
	{
		WorldStateStore& ws = *site.world_state;
		WorldStateLock lock(ws.mutex);
		for(const auto& [id, parcel, address] :
		    {std::tuple<uint64_t, ParcelID, std::string>{3, 10, "0xthree"}, {5, 12, "0xfive"}, {9, 10, "0xnine"}})
		{
			OrvEthTransactionRef t = new OrvEthTransaction();
			t->id = id;
			t->parcel_id = parcel;
			t->user_eth_address = address;
			t->state = OrvEthTransaction::State_Submitted;
			t->submitted_time = TimeStamp(5000);
			t->error_msg = "out of gas";
			t->nonce = 4;
			t->txn_hash = EthHash::parseFromHexString(std::string(64, '1'));
			ws.eth_transactions[id] = t;
			ws.addEthTransactionAsDBDirty(t);
			if(id == 5) ws.serialiseToDisk(); // 9 stays queued
		}
		ws.next_eth_transaction_id = 10;
		ws.changed = 0;
	}

	WebTest::Response post(const std::string& path, const std::string& body, const std::string& key)
	{
		return site.post(path, body, key);
	}
	WebTest::Response adminPost(const std::string& path, const std::string& body = "")
	{
		return site.post(path, body, admin_key);
	}

	// Everything an action may change, in memory: the dirty sets and save flags, the changed
	// flag, the switches, the record counts and the fields the actions write.
	std::string snapshot()
	{
		WorldStateStore& ws = *site.world_state;
		WorldStateLock lock(ws.mutex);
		std::ostringstream s;
		s << "changed " << ws.changed.load() << " dirty " << ws.db_dirty_users.size() << ' '
		  << ws.db_dirty_news_posts.size() << ' ' << ws.db_dirty_parcel_auctions.size() << ' '
		  << ws.db_dirty_screenshots.size() << ' ' << ws.db_dirty_eth_transactions.size() << ' '
		  << ws.db_records_to_delete.size() << ' ' << ws.map_tile_info.db_dirty << ws.eth_info.db_dirty
		  << ws.feature_flag_info.db_dirty << " switches " << ws.read_only_mode << ws.force_dyn_tex_update
		  << ws.server_admin_message_changed << " msg '" << ws.server_admin_message << "' flags "
		  << ws.feature_flag_info.feature_flags << " nonce " << ws.eth_info.min_next_nonce << " counts "
		  << ws.parcel_auctions.size() << ' ' << ws.screenshots.size() << ' ' << ws.news_posts.size() << ' '
		  << ws.eth_transactions.size() << ' ' << ws.next_eth_transaction_id << '\n';
		for(const auto& [name, world] : ws.world_states)
		{
			s << "world '" << name << "' dirty " << world->db_dirty_parcels.size() << ' '
			  << world->db_dirty_lod_chunks.size() << " chunks";
			for(const auto& [c, chunk] : world->lod_chunks)
				s << ' ' << chunk->needs_rebuild;
			s << '\n';
			for(const auto& [id, p] : world->parcels)
			{
				s << "parcel " << id << " owner " << p->owner_id << " nft " << p->nft_status << " mint "
				  << p->minting_transaction_id << " admins";
				for(UserID a : p->admin_ids)
					s << ' ' << a;
				s << " writers";
				for(UserID w : p->writer_ids)
					s << ' ' << w;
				s << " shots";
				for(uint64_t i : p->screenshot_ids)
					s << ' ' << i;
				s << " auctions";
				for(uint32_t i : p->parcel_auction_ids)
					s << ' ' << i;
				s << '\n';
			}
		}
		for(const auto& [id, a] : ws.parcel_auctions)
			s << "auction " << id << ' ' << a->auction_state << ' ' << a->auction_end_time.time << '\n';
		for(const auto& [id, shot] : ws.screenshots)
			s << "shot " << id << ' ' << shot->state << ' ' << shot->width_px << ' ' << shot->cam_pos.x << '\n';
		for(const auto& [coords, tile] : ws.map_tile_info.info)
			s << "tile " << tile.cur_tile_screenshot->id << ' ' << tile.cur_tile_screenshot->state << '\n';
		for(const auto& [id, user] : ws.user_id_to_users)
			s << "user " << id << " flags " << user->flags << '\n';
		for(const auto& [id, t] : ws.eth_transactions)
			s << "txn " << id << ' ' << t->state << ' ' << t->nonce << ' ' << t->txn_hash.toHexString() << '\n';
		return s.str();
	}

	// Saves what is queued and returns the database file's bytes.
	std::string saveAndReadFile()
	{
		{
			WorldStateLock lock(site.world_state->mutex);
			site.world_state->serialiseToDisk();
		}
		return FileUtils::readEntireFile(db_path);
	}

	// Saves, closes the file and loads it into a new store. The site's store has no file after.
	RefCountedPtr<WorldStateStore> saveAndReload() { return SiteTest::saveAndReload(*site.world_state, db_path); }

	Parcel& parcel(ParcelID id) { return *site.world_state->getRootWorldState()->parcels.at(id); }

	PagesTest::Site site;
	std::string db_path, admin_key, user_key;
};

inline bool contains(const std::vector<std::string>& lines, const std::string& line)
{
	return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace AdminTest
