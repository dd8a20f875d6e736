/*
 * Tests CircularBuffer alone first, then BlockingQueue with one and with several threads, and last
 * the type names of messages. The queued elements are counted references to NumberMessage, whose
 * number shows which message came out and in what order. The buffer tests rest on one slot staying
 * free, so that equal begin and end indices can only mean empty. The threaded tests join their
 * threads before the queues they share go away.
 */
#include "foundation/BlockingQueue.h"
#include "foundation/CircularBuffer.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadMessage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

namespace
{

class NumberMessage : public ThreadMessage
{
public:
	explicit NumberMessage(int n_) : n(n_) {}
	int n;
};

using MsgRef = RefCountedPtr<NumberMessage>;

int popNumber(CircularBuffer<MsgRef>& buf)
{
	// The returned reference keeps the message alive until n is read, then drops it. The buffer
	// must hold an element.
	return buf.popFront()->n;
}

} // namespace

TEST(CircularBufferTest, FirstPushGivesFourSlotsAndFourthPushGrowsToEightInOrder)
{
	CircularBuffer<MsgRef> buf;
	EXPECT_EQ(buf.capacity(), 0u);
	EXPECT_TRUE(buf.empty());

	for(int i = 0; i < 3; ++i)
	{
		buf.pushBack(new NumberMessage(i));
		EXPECT_EQ(buf.capacity(), 4u) << "after push " << i;
	}
	EXPECT_EQ(buf.size(), 3u);

	// A fourth element would fill all four slots and make end equal to begin, which is how an
	// empty buffer looks, so the buffer has to grow.
	buf.pushBack(new NumberMessage(3));
	EXPECT_EQ(buf.capacity(), 8u);
	EXPECT_EQ(buf.size(), 4u);
	for(int i = 0; i < 4; ++i)
		EXPECT_EQ(popNumber(buf), i);
	EXPECT_TRUE(buf.empty());
}

TEST(CircularBufferTest, WrappedContentKeepsOrderAcrossGrowth)
{
	CircularBuffer<MsgRef> buf;
	for(int i = 0; i < 3; ++i)
		buf.pushBack(new NumberMessage(i));
	EXPECT_EQ(popNumber(buf), 0);
	EXPECT_EQ(popNumber(buf), 1);
	buf.pushBack(new NumberMessage(3)); // Lands in the last slot; end wraps to 0.
	buf.pushBack(new NumberMessage(4)); // Lands in slot 0.
	ASSERT_EQ(buf.capacity(), 4u);
	ASSERT_LT(buf.endIndex(), buf.beginIndex()) << "content should wrap";
	EXPECT_EQ(buf.size(), 3u);

	buf.pushBack(new NumberMessage(5)); // Grows while wrapped.
	EXPECT_EQ(buf.capacity(), 8u);
	// Elements 2, 3 and 4 sat in slots 2, 3 and 0. With begin still at 2 and eight slots, 4 has to
	// move to slot 4, and 5 goes into slot 5.
	EXPECT_EQ(buf.beginIndex(), 2u) << "begin does not move in a growth";
	EXPECT_EQ(buf.size(), 4u);
	for(int i = 2; i <= 5; ++i)
		EXPECT_EQ(popNumber(buf), i);
	EXPECT_TRUE(buf.empty());
}

TEST(CircularBufferTest, MatchesADequeUnderMixedPushesAndPops)
{
	// A fixed pseudo-random pattern of pushes and pops, so that growth happens at many different
	// begin/end positions, wrapped and not.
	CircularBuffer<MsgRef> buf;
	std::deque<int> model;
	uint32_t state = 12345;
	int next = 0;
	for(int step = 0; step < 20000; ++step)
	{
		state = state * 1103515245u + 12345u;
		// An empty model forces a push, so a pop never meets an empty buffer. Otherwise 5 of 8
		// outcomes push, so the content tends to grow over the run. The upper bits are used
		// because the low bits of such a generator repeat quickly.
		const bool push = model.empty() || ((state >> 16) % 8) < 5;
		if(push)
		{
			buf.pushBack(new NumberMessage(next));
			model.push_back(next++);
		}
		else
		{
			ASSERT_EQ(popNumber(buf), model.front()) << "step " << step;
			model.pop_front();
		}
		ASSERT_EQ(buf.size(), model.size()) << "step " << step;
		ASSERT_LT(buf.size(), buf.capacity()) << "a full buffer must never look empty";
	}
	while(!model.empty())
	{
		ASSERT_EQ(popNumber(buf), model.front());
		model.pop_front();
	}
	EXPECT_TRUE(buf.empty());
}

TEST(CircularBufferTest, SlotsHoldExactlyOneReferenceEach)
{
	const MsgRef a = new NumberMessage(1);
	const MsgRef b = new NumberMessage(2);
	{
		CircularBuffer<MsgRef> buf;
		buf.pushBack(a);
		buf.pushBack(a);
		buf.pushBack(b);
		// One for the variable a and one for each of its two slots.
		EXPECT_EQ(a->getRefCount(), 3);
		buf.pushBack(b); // Growth moves the references, it does not copy them.
		EXPECT_EQ(a->getRefCount(), 3);
		EXPECT_EQ(b->getRefCount(), 3);

		buf.popFront(); // Result dropped at once.
		EXPECT_EQ(a->getRefCount(), 2) << "the popped slot must give up its reference";
	}
	// The remaining elements are released with the buffer.
	EXPECT_EQ(a->getRefCount(), 1);
	EXPECT_EQ(b->getRefCount(), 1);
}

TEST(BlockingQueueTest, DequeueWithTimeoutOnEmptyQueueReturnsFalseAfterTheTime)
{
	BlockingQueue<MsgRef> queue;
	MsgRef out;
	const auto start = std::chrono::steady_clock::now();
	EXPECT_FALSE(queue.dequeueWithTimeout(0.5, out));
	const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	// The lower bound leaves some slack for timer precision, the upper one for a busy machine.
	EXPECT_GE(elapsed, 0.45);
	EXPECT_LT(elapsed, 3.0);
	EXPECT_TRUE(out.isNull());
}

TEST(BlockingQueueTest, DequeueWithTimeoutReturnsAQueuedElementAtOnce)
{
	BlockingQueue<MsgRef> queue;
	queue.enqueue(new NumberMessage(7));
	MsgRef out;
	ASSERT_TRUE(queue.dequeueWithTimeout(10.0, out));
	EXPECT_EQ(out->n, 7);
	EXPECT_TRUE(queue.empty());
}

TEST(BlockingQueueTest, ProducersOrderIsKeptPerProducerAndNothingIsLost)
{
	BlockingQueue<MsgRef> queue;
	constexpr int num_producers = 4;
	constexpr int per_producer = 2000;
	std::vector<std::thread> producers;
	// p is captured by value because the loop changes it while the threads run. The message number
	// encodes both parts: 4005 is message 5 of producer 2.
	for(int p = 0; p < num_producers; ++p)
		producers.emplace_back(
		    [&queue, p]
		    {
			    for(int i = 0; i < per_producer; ++i)
				    queue.enqueue(new NumberMessage(p * per_producer + i));
		    });

	std::vector<int> last_seen(num_producers, -1);
	int received = 0;
	for(; received < num_producers * per_producer; ++received)
	{
		MsgRef m;
		ASSERT_TRUE(queue.dequeueWithTimeout(10.0, m)) << "after " << received << " messages";
		const int producer = m->n / per_producer;
		const int index = m->n % per_producer;
		// Each producer's indices must arrive without a gap, starting at 0 after the initial -1,
		// so a lost, repeated or reordered message fails here. The interleaving between producers
		// is free.
		ASSERT_EQ(index, last_seen[producer] + 1) << "producer " << producer;
		last_seen[producer] = index;
	}
	for(std::thread& t : producers)
		t.join();
	EXPECT_TRUE(queue.empty());
}

TEST(BlockingQueueTest, DequeueBlocksUntilAnotherThreadEnqueues)
{
	BlockingQueue<MsgRef> queue;
	BlockingQueue<MsgRef> reply;
	std::thread consumer(
	    [&]
	    {
		    // The message may be queued before or after this call starts; both must lead to 42.
		    MsgRef m = queue.dequeue();
		    reply.enqueue(new NumberMessage(m->n + 1));
	    });
	queue.enqueue(new NumberMessage(41));
	MsgRef answer;
	ASSERT_TRUE(reply.dequeueWithTimeout(10.0, answer));
	EXPECT_EQ(answer->n, 42);
	consumer.join();
}

TEST(BlockingQueueTest, CallerCanDrainUnderOneHoldOfTheMutex)
{
	BlockingQueue<MsgRef> queue;
	for(int i = 0; i < 5; ++i)
		queue.enqueue(new NumberMessage(i));

	std::vector<int> drained;
	{
		// Holding the mutex across both calls keeps another thread from taking the last element
		// between the check and the removal.
		Lock lock(queue.getMutex());
		while(!queue.unlockedEmpty())
			drained.push_back(queue.unlockedDequeue()->n);
	}
	EXPECT_EQ(drained, (std::vector<int>{0, 1, 2, 3, 4}));
	EXPECT_EQ(queue.size(), 0u);
}

TEST(ThreadMessageTest, TypeNames)
{
	EXPECT_EQ(ThreadMessage().typeName(), "ThreadMessage");
	EXPECT_EQ(KillThreadMessage().typeName(), "KillThreadMessage");
	const RefCountedPtr<ThreadMessage> m = new KillThreadMessage();
	// The name follows the object, not the pointer type.
	EXPECT_EQ(m->typeName(), "KillThreadMessage");
	EXPECT_TRUE(m.isType<KillThreadMessage>());
}
