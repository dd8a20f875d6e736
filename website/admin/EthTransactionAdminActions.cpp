/*
 * Carries out the administrator's repairs on the in-memory minting queue. Each handler gives
 * runAdminAction a lambda that reads the form, takes the world state mutex, edits the records,
 * queues them for the database and returns the path to redirect to. Corrections of a single field
 * go through correctTransaction, which parses before the lock and assigns under it. Lookups and
 * checks come before the first edit, so a failed one leaves the queue as it was.
 */
#include "website/admin/EthTransactionAdminActions.h"

#include "foundation/StringUtils.h"
#include "website/admin/AdminActionFrame.h"

namespace AdminActions
{

namespace
{

constexpr const char* TRANSACTIONS_PAGE = "/admin_orv_eth_transactions";

// Ids are read as signed 32-bit integers and widened with their sign.
uint64_t transactionIdField(const web::ParsedRequest& request)
{
	// A field of -1 becomes 18446744073709551615 here; the cast back to int32_t in
	// correctTransaction turns it into -1 again for the redirect path.
	return (uint64_t)(int64_t)request.getPostIntField("transaction_id");
}

// Finds the transaction named by the form, lets change set one field, marks it for saving and
// redirects to its page. A missing transaction changes nothing and is reported.
template <class Change>
void correctTransaction(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply,
                        const char* log_name, Change&& change)
{
	runAdminAction(log_name, context, request, reply,
	               [&](WorldStateStore& world_state)
	               {
		               const uint64_t id = transactionIdField(request);
		               // The change works in two stages: called with the request it parses the
		               // value and returns a second callable, which sets the field once the
		               // transaction has been found. A value that fails to parse stops the action
		               // before the mutex is taken.
		               auto apply = change(request); // reads the value field before the mutex
		               WorldStateLock lock(world_state.mutex);
		               const auto it = world_state.eth_transactions.find(id);
		               if(it == world_state.eth_transactions.end()) throw quelm::Exception("Couldn't find transaction");
		               apply(*it->second);
		               world_state.addEthTransactionAsDBDirty(it->second);
		               return "/admin_orv_eth_transaction/" + StringUtils::formatInt32((int32_t)id);
	               });
}

} // namespace

// Deleting an id that is not in the map is no error, unlike in correctTransaction: nothing changes
// and the list page is shown, so posting the form twice does no harm.
void handleDeleteTransactionPost(const RouteContext& context, const web::ParsedRequest& request,
                                 web::ReplyChannel& reply)
{
	runAdminAction("handleDeleteTransactionPost", context, request, reply,
	               [&](WorldStateStore& world_state)
	               {
		               const uint64_t id = transactionIdField(request);
		               WorldStateLock lock(world_state.mutex);
		               const auto it = world_state.eth_transactions.find(id);
		               if(it != world_state.eth_transactions.end())
		               {
			               // The transaction may still be waiting to be saved. Left in the dirty
			               // set, it would be queued for writing and for deletion at once.
			               world_state.db_dirty_eth_transactions.erase(it->second);
			               world_state.db_records_to_delete.insert(it->second->database_key);
			               // This comes last because it invalidates the iterator, which the two
			               // lines above still read through.
			               world_state.eth_transactions.erase(it);
			               world_state.setChanged();
		               }
		               return std::string(TRANSACTIONS_PAGE);
	               });
}

// Queues a new minting transaction for a root-world parcel that already has at least one, since
// the Ethereum address is copied from the earlier one. The earlier transaction stays in the map
// unchanged.
void handleRetryParcelMintPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	runAdminAction("handleRetryParcelMintPost", context, request, reply,
	               [&](WorldStateStore& world_state)
	               {
		               const uint32_t parcel_id = (uint32_t)request.getPostIntField("parcel_id");
		               WorldStateLock lock(world_state.mutex);
		               // The administrator may have logged out since the access check.
		               const User* user = LoginHandlers::findLoggedInUser(world_state, request);
		               Parcel& parcel = findRootParcelOrThrow(world_state, parcel_id);
		               const OrvEthTransaction* last = nullptr;
		               // The loop does not stop at a match, so when the parcel has several
		               // transactions the one visited last supplies the address.
		               for(const auto& [id, txn] : world_state.eth_transactions)
			               if(txn->parcel_id == parcel_id) last = txn.ptr();
		               if(!last) throw quelm::Exception("no last transaction found.");
		               // Must precede the use of user->id below. Standing after the two lookups,
		               // it lets a missing parcel or transaction be reported first.
		               runtimeCheck(user != NULL);

		               OrvEthTransactionRef txn = new OrvEthTransaction();
		               // The id is taken and the transaction put in the map under one hold of the
		               // mutex, so no other holder can act between the two steps.
		               txn->id = world_state.getNextEthTransactionID();
		               txn->created_time = TimeStamp::now();
		               txn->state = OrvEthTransaction::State_New;
		               txn->initiating_user_id = user->id;
		               txn->parcel_id = parcel.id;
		               txn->user_eth_address = last->user_eth_address;
		               world_state.addEthTransactionAsDBDirty(txn);
		               // The parcel points to its current minting transaction by id, so its record
		               // changes too and has to be saved along with the new transaction.
		               parcel.minting_transaction_id = txn->id;
		               world_state.getRootWorldState()->addParcelAsDBDirty(ParcelRef(&parcel));
		               world_state.eth_transactions[txn->id] = txn;
		               world_state.setChanged();
		               return std::string(TRANSACTIONS_PAGE);
	               });
}

void handleSetTransactionHashPost(const RouteContext& context, const web::ParsedRequest& request,
                                  web::ReplyChannel& reply)
{
	correctTransaction(context, request, reply, "handleSetTransactionHashPost",
	                   [](const web::ParsedRequest& r)
	                   {
		                   const EthHash hash = EthHash::parseFromHexString(r.getPostField("hash").str());
		                   // Captured by value because this lambda runs after the one that parsed
		                   // the hash has returned.
		                   return [hash](OrvEthTransaction& txn) { txn.txn_hash = hash; };
	                   });
}

void handleSetTransactionNoncePost(const RouteContext& context, const web::ParsedRequest& request,
                                   web::ReplyChannel& reply)
{
	correctTransaction(context, request, reply, "handleSetTransactionNoncePost",
	                   [](const web::ParsedRequest& r)
	                   {
		                   const uint64_t nonce = (uint64_t)(int64_t)r.getPostIntField("nonce");
		                   return [nonce](OrvEthTransaction& txn) { txn.nonce = nonce; };
	                   });
}

// Changes the state alone: the transaction keeps the hash and nonce it had.
void handleSetTransactionStateToNewPost(const RouteContext& context, const web::ParsedRequest& request,
                                        web::ReplyChannel& reply)
{
	correctTransaction(context, request, reply, "handleSetTransactionStateToNewPost",
	                   [](const web::ParsedRequest&)
	                   { return [](OrvEthTransaction& txn) { txn.state = OrvEthTransaction::State_New; }; });
}

// Records completion on the transaction only. The parcel's NFT status is a separate field, set by
// handleMarkParcelAsNFTMintedPost.
void handleSetTransactionStateToCompletedPost(const RouteContext& context, const web::ParsedRequest& request,
                                              web::ReplyChannel& reply)
{
	correctTransaction(context, request, reply, "handleSetTransactionStateToCompletedPost",
	                   [](const web::ParsedRequest&)
	                   { return [](OrvEthTransaction& txn) { txn.state = OrvEthTransaction::State_Completed; }; });
}

void handleSetMinNextNoncePost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	runAdminAction("handleSetMinNextNoncePost", context, request, reply,
	               [&](WorldStateStore& world_state)
	               {
		               const int32_t nonce = request.getPostIntField("min_next_nonce");
		               WorldStateLock lock(world_state.mutex);
		               // This value belongs to the whole queue, not to one transaction, so it is
		               // saved through the db_dirty flag of eth_info instead of the set of dirty
		               // transactions.
		               world_state.eth_info.min_next_nonce = nonce;
		               world_state.eth_info.db_dirty = true;
		               world_state.setChanged();
		               return std::string(TRANSACTIONS_PAGE);
	               });
}

} // namespace AdminActions
