// The load benchmark's driver as a correctness check: 20 clients in one world through the real
// listener and main loop for 5 s, each moving its avatar at 10 Hz. No timing is asserted; updates
// merge within a pass, so only the order and the last position are required.
#include "server/tests/support/AvatarLoadDriver.h"

#include "networking/tests/NetworkingTestSupport.h"

#include <gtest/gtest.h>

#include <iostream>

TEST(AvatarLoadTest, EveryReceiverSeesEverySendersPositionsRiseAndEndAtItsLast)
{
	AvatarLoad::ServerUnderLoad server;
	AvatarLoad::Options options;
	options.port = server.port();
	options.ca_path = NetTest::getTestCertificates().ca_cert;
	options.clients = 20;
	options.send_seconds = 5;
	const AvatarLoad::Report report = AvatarLoad::run(options);

	ASSERT_EQ(report.clients.size(), options.clients);
	for(size_t i = 0; i < report.clients.size(); ++i)
	{
		const AvatarLoad::ClientReport& c = report.clients[i];
		EXPECT_EQ(c.error, "") << "client " << i;
		EXPECT_GT(c.sent_updates, 0u) << "client " << i;
		EXPECT_EQ(c.senders_out_of_order, 0u) << "client " << i;
		EXPECT_EQ(c.senders_ended_at_last_position, options.clients - 1) << "client " << i;
		std::cout << "client " << i << ": sent " << c.sent_updates << ", received " << c.updates_received
		          << " updates from the others, " << c.bytes_received << " B\n";
	}
	std::cout << server.passSeconds().size() << " main-loop passes\n";
}
