/*
 * Reads a model from memory or from a mapped file, choosing the ASCII or binary parser by the
 * first five bytes. Both parsers append scaled positions and triangles straight to the mesh's
 * arrays, without addTriangle and its checks, so they must produce valid indices themselves.
 * finalise then computes the box and the material count, and Zarnet's exceptions are turned into
 * quelm ones on the way out.
 */
#include "graphics/mesh/StlLoader.h"

#include "foundation/Exception.h"
#include "foundation/MappedFileView.h"
#include "foundation/Parser.h"

#include <cstring>
#include <string_view>

namespace
{

const char* const TOO_SMALL = "Invalid file.  (file size too small)";

// The layout is an 80-byte header, a 32-bit count, then 50-byte records: a 12-byte normal, 36
// bytes of corners and 2 trailing bytes. Record 2 starts at 84 + 100 = 184 and its corners at 196.
void parseBinary(const uint8_t* data, uint64_t size, Zarnet::Mesh& mesh, float scale)
{
	if(size < 84) throw quelm::Exception(TOO_SMALL);
	uint32_t n;
	std::memcpy(&n, data + 80, 4);
	// Multiplied in 64 bits: a count of 100000000 needs 5000000000 bytes, which would wrap in 32.
	// This test covers all the reads below; bytes past the last record are ignored.
	if(size < 84 + 50 * (uint64_t)n) throw quelm::Exception(TOO_SMALL);

	// Every item is written below.
	mesh.vert_positions.resizeUninitialised(3 * (uint64_t)n);
	mesh.triangles.resizeUninitialised(n);
	Vec3f* positions = mesh.vert_positions.data();
	Zarnet::MeshTriangle* triangles = mesh.triangles.data();
	for(uint64_t i = 0; i < n; ++i)
	{
		const uint8_t* record = data + 84 + 50 * i;
		float v[9];
		std::memcpy(v, record + 12, 36);
		for(int k = 0; k < 3; ++k)
			positions[3 * i + k] = Vec3f(v[3 * k], v[3 * k + 1], v[3 * k + 2]) * scale;
		triangles[i] =
		    Zarnet::MeshTriangle{{(uint32_t)(3 * i), (uint32_t)(3 * i + 1), (uint32_t)(3 * i + 2)}, {0, 0, 0}, 0};
	}
}

class AsciiParser
{
public:
	AsciiParser(const uint8_t* data, uint64_t size, Zarnet::Mesh& mesh_, float scale_)
	    : p(reinterpret_cast<const char*>(data), size), mesh(mesh_), scale(scale_)
	{
	}

	void parse()
	{
		p.matchLiteral("solid");
		// The solid's name and the line end.
		while(p.notEOF() && p.currentChar() != '\n' && p.currentChar() != '\r')
			p.pos++;
		// Accepts any of the line ends LF, CR and CR LF.
		if(p.notEOF() && p.currentChar() == '\r') p.pos++;
		if(p.notEOF() && p.currentChar() == '\n') p.pos++;
		skipBlanks();

		std::string_view keyword;
		if(!p.readLetters(keyword)) throw quelm::Exception("Invalid file, expected 'facet' or 'endsolid'");
		while(keyword == "facet")
		{
			skipBlanks();
			expect("normal");
			// The normal is read only to move past it.
			for(int i = 0; i < 3; ++i)
				readCoordinate();
			p.skipWhitespace();
			expect("outer");
			skipBlanks();
			expect("loop");
			p.skipWhitespace();

			// Taken before this facet's positions are added, so it is the index of the first of
			// them: the second facet starts at 3 and uses 3, 4 and 5.
			const uint32_t base = (uint32_t)mesh.vert_positions.size();
			mesh.triangles.push_back(Zarnet::MeshTriangle{{base, base + 1, base + 2}, {0, 0, 0}, 0});
			for(int v = 0; v < 3; ++v)
			{
				expect("vertex");
				const float x = readCoordinate();
				const float y = readCoordinate();
				const float z = readCoordinate();
				p.skipWhitespace();
				mesh.vert_positions.push_back(Vec3f(x, y, z) * scale);
			}
			expect("endloop");
			p.skipWhitespace();
			expect("endfacet");
			p.skipWhitespace();
			p.readLetters(keyword); // empty at the end
		}
		// Input that stops after a facet leaves the keyword empty and fails here. Text after the
		// first endsolid is not read.
		if(keyword != "endsolid") throw quelm::Exception("Invalid file, expected 'endsolid'");
	}

private:
	// Stops at a line end, so words and numbers separated this way must share a line.
	void skipBlanks()
	{
		while(p.notEOF() && (p.currentChar() == ' ' || p.currentChar() == '\t'))
			p.pos++;
	}

	void expect(const char* word)
	{
		if(!p.matchLiteral(word)) throw quelm::Exception(std::string("Invalid file, expected '") + word + "'");
	}

	// A float that does not parse reads as 0 and leaves the position, so the next match fails.
	float readCoordinate()
	{
		skipBlanks();
		float f = 0;
		if(!p.readFloat(f)) f = 0;
		return f;
	}

	Parser p;
	Zarnet::Mesh& mesh;
	const float scale;
};

} // namespace

void parseStlData(const uint8_t* data, uint64_t size, Zarnet::Mesh& mesh, float scale)
{
	try
	{
		// Keeps the comparison below from reading past the end of a very short input.
		if(size < 5) throw quelm::Exception(TOO_SMALL);
		if(std::memcmp(data, "solid", 5) == 0)
			AsciiParser(data, size, mesh, scale).parse();
		else
			parseBinary(data, size, mesh, scale);
		mesh.finalise();
	}
	catch(const Zarnet::ZarnetException& e)
	{
		throw quelm::Exception(e.what());
	}
}

void loadStlFile(const std::string& path, Zarnet::Mesh& mesh, float scale)
{
	// The mapping lasts until this function returns, which is long enough because the mesh gets
	// copies of the data.
	MappedFileView file(path);
	parseStlData(static_cast<const uint8_t*>(file.fileData()), file.fileSize(), mesh, scale);
}
