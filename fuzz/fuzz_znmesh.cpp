// The znmesh reader over a whole file; an accepted mesh is converted and validated.
#include "fuzz/ZarnetFuzzCheck.h"
#include "graphics/mesh/ZnmeshFile.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	RefCountedPtr<Zarnet::Mesh> mesh = new Zarnet::Mesh();
	try
	{
		readZnmeshFromBuffer(data, size, *mesh);
	}
	catch(const Zarnet::ZarnetException&)
	{
		return 0;
	}
	// The file's indices are its own: conversion may refuse them.
	checkAcceptedZarnetMesh(*mesh, false);
	return 0;
}
