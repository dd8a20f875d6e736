// The screenshot bot and the minting bot: after their password, one work item at a time as
// unframed values. A work item is marked done only after the bot has answered, so a bot that
// goes away mid-item leaves it to be served again. The store mutex is never held across socket
// or file operations.
#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/FileUtils.h"
#include "foundation/SecureRandom.h"
#include "foundation/SocketBufferOutStream.h"
#include "foundation/StringUtils.h"
#include "networking/MySocket.h"
#include "server/ClientProtocolMessages.h"
#include "server/Server.h"
#include "server/WorkerThread.h"
#include "world/ResourceManager.h"
#include "world/WorldStateStore.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>
#include <new>

namespace
{

void logLine(const std::string& text)
{
	conPrint("WorkerThread: " + text);
}

constexpr size_t MaxBotPasswordLength = 10000;
constexpr uint64_t MaxScreenshotDataLength = 100000000;
constexpr double KeepAliveIntervalSeconds = 10.0;

// Constant time for equal lengths; an empty credential (a "key:" line ending the file) matches
// nothing, so no empty password ever logs a bot in.
bool botPasswordMatches(const std::string& given, const std::string& credential)
{
	if(credential.empty() || given.size() != credential.size()) return false;
	return CRYPTO_memcmp(given.data(), credential.data(), given.size()) == 0;
}

std::string randomHex16Bytes()
{
	uint8_t bytes[16];
	fillWithSecureRandomBytes(bytes, sizeof(bytes));
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for(uint8_t b : bytes)
	{
		s.push_back(digits[b >> 4]);
		s.push_back(digits[b & 15]);
	}
	return s;
}

void makeDirectory(const std::string& dir)
{
	std::error_code error;
	std::filesystem::create_directories(dir, error);
	if(error) throw quelm::Exception("Failed to create directory '" + dir + "': " + error.message());
}

} // namespace

void WorkerThread::waitBetweenKeepAlives()
{
	// A wait that ends at once when the worker is killed (kill shuts the socket down) or the bot
	// goes away, rather than a sleep that would hold the server's shut-down.
	if(!socket->isReadable(KeepAliveIntervalSeconds) || quit_flag != 0) return;
	uint8_t b;
	socket->readData(&b, 1); // throws when the bot has closed
	throw quelm::Exception("Bot sent data while it had no work item.");
}

void WorkerThread::handleScreenshotBotConnection()
{
	logLine("handleScreenshotBotConnection()");
	WorldStateStore& store = *server->world_state;
	const std::string password = Protocol::readString(*socket, MaxBotPasswordLength);
	// Not caught here: the worker logs it and ends the connection.
	if(!botPasswordMatches(password, store.getCredential("screenshot_bot_password")))
		throw quelm::Exception("screenshot bot password was not correct.");

	try
	{
		while(quit_flag == 0)
		{
			ScreenshotRef shot;
			{
				WorldStateLock lock(store.mutex);
				store.last_screenshot_bot_contact_time = TimeStamp::now();
				for(const auto& [id, s] : store.screenshots)
					if(s->state == Screenshot::ScreenshotState_notdone)
					{
						shot = s;
						break;
					}
				if(shot.isNull())
					for(const auto& [pos, info] : store.map_tile_info.info)
						if(info.cur_tile_screenshot.nonNull() &&
						   info.cur_tile_screenshot->state == Screenshot::ScreenshotState_notdone)
						{
							shot = info.cur_tile_screenshot;
							break;
						}
			}

			if(shot.isNull())
			{
				Protocol::writeUInt32(*socket, Protocol::KeepAlive);
				socket->flush();
				waitBetweenKeepAlives();
				continue;
			}

			bool is_map_tile;
			ProtocolMsg::TileScreenshotRequest tile_request;
			ProtocolMsg::ScreenshotRequest request;
			{
				WorldStateLock lock(store.mutex);
				is_map_tile = shot->is_map_tile;
				tile_request.tile_x = shot->tile_x;
				tile_request.tile_y = shot->tile_y;
				tile_request.tile_z = shot->tile_z;
				request.camera_pos = shot->cam_pos;
				request.camera_angles = shot->cam_angles;
				request.width = shot->width_px;
				request.highlight_parcel_id = shot->highlight_parcel_id;
			}
			if(is_map_tile)
				tile_request.write(*socket);
			else
				request.write(*socket);

			if(Protocol::readUInt32(*socket) != Protocol::ScreenshotResult)
				throw quelm::Exception("Client reported screenshot taking failed.");
			const uint64_t data_len = ProtocolMsg::ScreenshotResult::readDataLength(*socket);
			if(data_len > MaxScreenshotDataLength) throw quelm::Exception("data_len was too large");
			logLine("Receiving screenshot of " + uint64ToString(data_len) + " B");
			std::vector<uint8_t> data(data_len);
			if(data_len > 0) socket->readData(data.data(), data_len);
			logLine("Received screenshot of " + uint64ToString(data_len) + " B");

			const std::string filename = "screenshot_" + randomHex16Bytes() + ".jpg";
			makeDirectory(server->screenshot_dir);
			const std::string path = server->screenshot_dir + "/" + filename;
			FileUtils::writeEntireFile(path, data);
			logLine("Saved to disk at " + path);

			if(is_map_tile)
			{
				const ResourceManagerRef& manager = store.resource_manager;
				if(manager.isNull()) throw quelm::Exception("No resource manager.");
				const ResourceRef resource = manager->findOrCreateResourceForURL(filename);
				makeDirectory(manager->getResourceDir());
				FileUtils::copyFile(path, manager->localPathForResource(*resource));
				WorldStateLock lock(store.mutex);
				resource->owner_id = INVALID_USER_ID;
				resource->state = Resource::State_Present;
				store.addResourceAsDBDirty(resource);
				shot->url = filename;
			}

			WorldStateLock lock(store.mutex);
			shot->state = Screenshot::ScreenshotState_done;
			shot->local_path = path;
			store.addScreenshotAsDBDirty(shot);
			if(is_map_tile) store.map_tile_info.db_dirty = true;
			store.setChanged();
		}
	}
	catch(quelm::Exception& e)
	{
		logLine("handleScreenshotBotConnection: quelm::Exception: " + std::string(e.what()));
	}
	catch(std::exception& e)
	{
		logLine("handleScreenshotBotConnection: Caught std::exception: " + std::string(e.what()));
	}
}

void WorkerThread::handleEthBotConnection()
{
	logLine("handleEthBotConnection()");
	WorldStateStore& store = *server->world_state;
	const std::string password = Protocol::readString(*socket, MaxBotPasswordLength);
	try
	{
		if(!botPasswordMatches(password, store.getCredential("eth_bot_password")))
			throw quelm::Exception("eth bot password was not correct.");

		while(quit_flag == 0)
		{
			OrvEthTransactionRef txn;
			SocketBufferOutStream request(/*use_host_byte_order=*/true);
			{
				WorldStateLock lock(store.mutex);
				store.last_eth_parcel_minting_bot_contact_time = TimeStamp::now();
				uint64_t largest_completed_nonce = 0;
				for(const auto& [id, t] : store.eth_transactions)
				{
					if(txn.isNull() && t->state == OrvEthTransaction::State_New) txn = t;
					if(t->state == OrvEthTransaction::State_Completed)
						largest_completed_nonce = std::max(largest_completed_nonce, t->nonce);
				}
				if(txn.nonNull())
				{
					const uint64_t min_next_nonce = (uint64_t)std::max<int32_t>(0, store.eth_info.min_next_nonce);
					txn->nonce = std::max(min_next_nonce, largest_completed_nonce + 1);
					txn->submitted_time = TimeStamp::now();
					store.addEthTransactionAsDBDirty(txn);
					store.setChanged();
					request.writeUInt32(Protocol::SubmitEthTransaction);
					writeOrvEthTransactionToStream(*txn, request);
				}
			}

			if(txn.isNull())
			{
				Protocol::writeUInt32(*socket, Protocol::KeepAlive);
				socket->flush();
				waitBetweenKeepAlives();
				continue;
			}
			socket->writeData(request.buf.data(), request.buf.size());
			socket->flush();

			const uint32_t reply = Protocol::readUInt32(*socket);
			if(reply == Protocol::EthTransactionSubmitted)
			{
				ProtocolMsg::EthTransactionSubmitted m;
				m.read(*socket);
				logLine("Transaction was submitted.");
				WorldStateLock lock(store.mutex);
				txn->state = OrvEthTransaction::State_Completed;
				txn->txn_hash = m.transaction_hash;
				store.addEthTransactionAsDBDirty(txn);
				store.setChanged();
				const auto root = store.world_states.find("");
				if(root != store.world_states.end())
				{
					const auto it = root->second->parcels.find(txn->parcel_id);
					if(it != root->second->parcels.end())
					{
						it->second->nft_status = Parcel::NFTStatus_MintedNFT;
						root->second->addParcelAsDBDirty(it->second);
						store.setChanged();
					}
				}
			}
			else if(reply == Protocol::EthTransactionSubmissionFailed)
			{
				logLine("Transaction submission failed.");
				ProtocolMsg::EthTransactionSubmissionFailed m;
				m.read(*socket);
				WorldStateLock lock(store.mutex);
				txn->state = OrvEthTransaction::State_Submitted;
				txn->txn_hash = EthHash();
				txn->error_msg = m.error_text;
				store.addEthTransactionAsDBDirty(txn);
				store.setChanged();
			}
			else
				throw quelm::Exception("Client reported transaction submission failed.");
		}
	}
	catch(quelm::Exception& e)
	{
		logLine("handleEthBotConnection: quelm::Exception: " + std::string(e.what()));
	}
	catch(std::exception& e)
	{
		logLine("handleEthBotConnection: Caught std::exception: " + std::string(e.what()));
	}
}
