// A world state for the administration page benchmarks: the administrator (user 0, logged in by
// the cookie "site-b=" + session key) and count users, each with one order of a parcel of the
// root world, with payment texts of the usual lengths.
#pragma once

#include "world/WorldStateStore.h"

#include <string>

inline void fillAdminBenchWorld(WorldStateStore& world_state, size_t count, const std::string& session_key)
{
	WorldStateLock lock(world_state.mutex);
	const uint64_t now = TimeStamp::now().time;
	for(size_t i = 0; i <= count; ++i)
	{
		UserRef user = new User();
		user->id = (UserID)i;
		user->name = i == 0 ? std::string("admin") : "resident number " + std::to_string(i);
		user->email_address = "resident" + std::to_string(i) + "@example.org";
		user->created_time = TimeStamp(now - 86400 * (i % 900));
		user->controlled_eth_address = "0x" + std::string(40, "0123456789abcdef"[i % 16]);
		world_state.user_id_to_users[user->id] = user;
		world_state.name_to_users[user->name] = user;
		if(i == 0) continue;

		OrderRef order = new Order();
		order->id = i;
		order->user_id = (UserID)i;
		order->parcel_id = (ParcelID)(i % 700);
		order->created_time = TimeStamp(now - 3600 * (i % 2000));
		order->payer_email = user->email_address;
		order->gross_payment = 250 + (double)(i % 997) / 4;
		order->currency = "EUR";
		order->paypal_data =
		    "mc_gross=" + std::to_string(250 + i % 997) +
		    ".00&protection_eligibility=Eligible&payer_id=ABCDEFGHIJKL&payment_date=12%3A00%3A00+Jan+01"
		    "+2026+PST&payment_status=Completed&charset=UTF-8&first_name=Resident&last_name=Number";
		order->coinbase_charge_code = i % 3 == 0 ? "CHARGE" + std::to_string(i) : "";
		order->coinbase_status = i % 3 == 0 ? "COMPLETED" : "";
		order->confirmed = i % 5 != 0;
		world_state.orders[order->id] = order;
	}
	WebSessionRef session = new WebSession();
	session->id = WebSession::hashKey(session_key);
	session->user_id = 0;
	world_state.user_web_sessions[session->id] = session;
}
