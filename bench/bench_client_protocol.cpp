// The client protocol's hot path: the main loop encodes avatar and object transform updates
// (1002, 3002) into one buffer per world, and a worker decodes what its client sends. 10,000 frames
// of each, encoded into one buffer and decoded back; beside them msgpack-c packing and unpacking
// the same fields (with its type tags) as one array per message, the message type first.
#include "foundation/BufferViewInStream.h"
#include "foundation/SocketBufferOutStream.h"
#include "server/ClientProtocolFraming.h"
#include "server/ClientProtocolMessages.h"

#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace
{

// Compares two wire formats on the same synthetic messages, with one benchmark for writing and one
// for reading in each format. avatarUpdate and objectUpdate derive a message from its index alone,
// so both formats carry the same values, and encodeAll and packAll interleave the two kinds,
// avatar first. The writers refill one buffer on each iteration, while the readers fill theirs
// once before the timed loop and then only walk it. An iteration counts as 20,000 items
// throughout, so the item rates compare directly.
constexpr int frames_each = 10000;
constexpr uint32_t version = 40;

// The mask keeps anim_state in 0 to 7: index 9 gives uid 1009, position (2.25, -4.5, 3.75) and
// anim_state 1.
ProtocolMsg::AvatarTransformUpdate avatarUpdate(int i)
{
	ProtocolMsg::AvatarTransformUpdate m;
	m.avatar_uid = 1000 + (UID)i;
	m.pos = Vec3d(i * 0.25, -i * 0.5, 3.75);
	m.rotation = Vec3f(0.1f, 0.2f, i * 0.01f);
	m.anim_state = (uint32_t)i & 7;
	return m;
}

ProtocolMsg::ObjectTransformUpdateToClient objectUpdate(int i)
{
	ProtocolMsg::ObjectTransformUpdateToClient m;
	m.object_uid = 50000 + (UID)i;
	m.pos = Vec3d(i * 1.5, 2.25, -i * 0.125);
	m.axis = Vec3f(0, 0, 1);
	m.angle = i * 0.001f;
	m.scale = Vec3f(1, 1, 2);
	m.last_transform_update_avatar_id = (uint32_t)i;
	return m;
}

void encodeAll(SocketBufferOutStream& out)
{
	// Without the clear, each benchmark iteration would append another 20,000 frames, and the size
	// read after the loop would no longer be that of one pass.
	out.buf.clear();
	for(int i = 0; i < frames_each; ++i)
	{
		Protocol::writeMessage(out, avatarUpdate(i), version);
		Protocol::writeMessage(out, objectUpdate(i), version);
	}
}

void BM_ClientProtocol_Encode(benchmark::State& state)
{
	SocketBufferOutStream out(/*use_host_byte_order=*/true);
	for(auto _ : state)
	{
		encodeAll(out);
		benchmark::DoNotOptimize(out.buf.data());
	}
	state.SetItemsProcessed(state.iterations() * 2 * frames_each);
	state.SetBytesProcessed(state.iterations() * (int64_t)out.buf.size());
}
BENCHMARK(BM_ClientProtocol_Encode);

// Frame by frame over the one buffer: the header, then the body through its decoder.
void BM_ClientProtocol_Decode(benchmark::State& state)
{
	SocketBufferOutStream out(true);
	encodeAll(out);
	const uint8_t* buf = out.buf.data();
	const size_t size = out.buf.size();
	for(auto _ : state)
	{
		double sum = 0;
		// Each length counts its own 8-byte header, so a frame of length 60 has a 52-byte body and
		// the next one starts 60 bytes on. The bound stops the walk once no whole header is left.
		for(size_t at = 0; at + 8 <= size;)
		{
			uint32_t type, length;
			// The copy avoids an unaligned uint32_t read, since the offset is just a sum of frame
			// lengths. The stream was built with host byte order, so no swap is needed.
			std::memcpy(&type, buf + at, 4);
			std::memcpy(&length, buf + at + 4, 4);
			BufferViewInStream body(buf + at + 8, length - 8);
			if(type == Protocol::AvatarTransformUpdate)
			{
				ProtocolMsg::AvatarTransformUpdate m;
				m.read(body, version);
				// Summing decoded fields gives the compiler a result it has to produce, which
				// keeps their decoding from being dropped as dead code.
				sum += m.pos.x + m.rotation.z;
			}
			else
			{
				ProtocolMsg::ObjectTransformUpdateToClient m;
				m.read(body, version);
				sum += m.pos.x + m.angle;
			}
			at += length;
		}
		benchmark::DoNotOptimize(sum);
	}
	state.SetItemsProcessed(state.iterations() * 2 * frames_each);
}
BENCHMARK(BM_ClientProtocol_Decode);

void packAll(msgpack_sbuffer& sbuf)
{
	msgpack_sbuffer_clear(&sbuf);
	msgpack_packer pk;
	msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
	for(int i = 0; i < frames_each; ++i)
	{
		const ProtocolMsg::AvatarTransformUpdate a = avatarUpdate(i);
		// The type, the uid, three position and three rotation values and anim_state make 9. The
		// count must match the packs that follow, or the reader would take values of the next
		// message into this array.
		msgpack_pack_array(&pk, 9);
		msgpack_pack_uint32(&pk, Protocol::AvatarTransformUpdate);
		msgpack_pack_uint64(&pk, a.avatar_uid);
		msgpack_pack_double(&pk, a.pos.x);
		msgpack_pack_double(&pk, a.pos.y);
		msgpack_pack_double(&pk, a.pos.z);
		msgpack_pack_float(&pk, a.rotation.x);
		msgpack_pack_float(&pk, a.rotation.y);
		msgpack_pack_float(&pk, a.rotation.z);
		msgpack_pack_uint32(&pk, a.anim_state);

		const ProtocolMsg::ObjectTransformUpdateToClient o = objectUpdate(i);
		msgpack_pack_array(&pk, 13);
		msgpack_pack_uint32(&pk, Protocol::ObjectTransformUpdate);
		msgpack_pack_uint64(&pk, o.object_uid);
		msgpack_pack_double(&pk, o.pos.x);
		msgpack_pack_double(&pk, o.pos.y);
		msgpack_pack_double(&pk, o.pos.z);
		msgpack_pack_float(&pk, o.axis.x);
		msgpack_pack_float(&pk, o.axis.y);
		msgpack_pack_float(&pk, o.axis.z);
		msgpack_pack_float(&pk, o.angle);
		msgpack_pack_float(&pk, o.scale.x);
		msgpack_pack_float(&pk, o.scale.y);
		msgpack_pack_float(&pk, o.scale.z);
		msgpack_pack_uint32(&pk, o.last_transform_update_avatar_id);
	}
}

void BM_Msgpack_Pack(benchmark::State& state)
{
	msgpack_sbuffer sbuf;
	msgpack_sbuffer_init(&sbuf);
	for(auto _ : state)
	{
		packAll(sbuf);
		benchmark::DoNotOptimize(sbuf.data);
	}
	state.SetItemsProcessed(state.iterations() * 2 * frames_each);
	state.SetBytesProcessed(state.iterations() * (int64_t)sbuf.size);
	msgpack_sbuffer_destroy(&sbuf);
}
BENCHMARK(BM_Msgpack_Pack);

// Unpacked into the same structs, field by field.
void BM_Msgpack_Unpack(benchmark::State& state)
{
	msgpack_sbuffer sbuf;
	msgpack_sbuffer_init(&sbuf);
	packAll(sbuf);
	msgpack_unpacked result;
	msgpack_unpacked_init(&result);
	for(auto _ : state)
	{
		double sum = 0;
		size_t off = 0;
		// off moves past each message as it is read, and the call stops succeeding once it reaches
		// sbuf.size. Each call also releases the previous message's objects, so f is good only
		// until the next one.
		while(msgpack_unpack_next(&result, sbuf.data, sbuf.size, &off) == MSGPACK_UNPACK_SUCCESS)
		{
			const msgpack_object* f = result.data.via.array.ptr;
			if(result.data.type != MSGPACK_OBJECT_ARRAY) throw std::runtime_error("not an array");
			// msgpack keeps a non-negative integer in via.u64, whatever width it was packed with.
			if(f[0].via.u64 == Protocol::AvatarTransformUpdate)
			{
				ProtocolMsg::AvatarTransformUpdate m;
				m.avatar_uid = f[1].via.u64;
				m.pos = Vec3d(f[2].via.f64, f[3].via.f64, f[4].via.f64);
				// A packed float is unpacked as a double in via.f64, and casting it back gives the
				// original value exactly.
				m.rotation = Vec3f((float)f[5].via.f64, (float)f[6].via.f64, (float)f[7].via.f64);
				m.anim_state = (uint32_t)f[8].via.u64;
				sum += m.pos.x + m.rotation.z;
			}
			else
			{
				ProtocolMsg::ObjectTransformUpdateToClient m;
				m.object_uid = f[1].via.u64;
				m.pos = Vec3d(f[2].via.f64, f[3].via.f64, f[4].via.f64);
				m.axis = Vec3f((float)f[5].via.f64, (float)f[6].via.f64, (float)f[7].via.f64);
				m.angle = (float)f[8].via.f64;
				m.scale = Vec3f((float)f[9].via.f64, (float)f[10].via.f64, (float)f[11].via.f64);
				m.last_transform_update_avatar_id = (uint32_t)f[12].via.u64;
				sum += m.pos.x + m.angle;
			}
		}
		benchmark::DoNotOptimize(sum);
	}
	state.SetItemsProcessed(state.iterations() * 2 * frames_each);
	msgpack_unpacked_destroy(&result);
	msgpack_sbuffer_destroy(&sbuf);
}
BENCHMARK(BM_Msgpack_Unpack);

} // namespace

BENCHMARK_MAIN();
