/*
 * Parses OBJ and MTL text in one forward pass, statement by statement, through a shared line
 * reader. Positions and normals collect in local arrays, while texture coordinates go straight
 * into the mesh. Faces turn their position and normal pairs into shared mesh vertices through a
 * hash map, then add triangles or quads under the current material. Indices are resolved against
 * what has been read so far, so statement order matters. A library named by the OBJ is parsed on
 * the spot into the caller's material list, separately from the mesh's own material names.
 */
#include "graphics/mesh/ObjLoader.h"

#include "foundation/Exception.h"
#include "foundation/FileUtils.h"
#include "foundation/MappedFileView.h"
#include "foundation/Parser.h"
#include "graphics/mesh/ProbingHashMap.h"

#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace
{

constexpr int MAX_FACE_CORNERS = 256;

// The line handling shared by OBJ and MTL: line ends (LF, CR, CRLF), blanks (space, tab) and
// backslash continuations, and the line counter, which counts joined lines once.
class LineReader
{
public:
	LineReader(const char* text, uint64_t size) : p(text, size) {}

	// The end of the text counts as a line end, so a last line without a newline closes its
	// statement normally.
	bool atLineEnd() const { return p.eof() || p.currentChar() == '\n' || p.currentChar() == '\r'; }

	void skipLineEnd()
	{
		// Testing CR first and LF second consumes CRLF as one line end, while a lone CR or a lone
		// LF also counts as one.
		if(p.notEOF() && p.currentChar() == '\r') p.pos++;
		if(p.notEOF() && p.currentChar() == '\n') p.pos++;
	}

	// Spaces and tabs only (the start of a line, where a backslash is not a continuation).
	void skipBlanks()
	{
		while(p.notEOF() && (p.currentChar() == ' ' || p.currentChar() == '\t'))
			p.pos++;
	}

	// Spaces, tabs and continuations.
	void skipSeparators()
	{
		while(p.notEOF())
		{
			const char c = p.currentChar();
			if(c == ' ' || c == '\t')
				p.pos++;
			else if(c == '\\')
				skipContinuation();
			else
				break;
		}
	}

	// The rest of the statement, continuations included, and its line end.
	void skipRestOfLine()
	{
		while(p.notEOF())
		{
			const char c = p.currentChar();
			if(c == '\\')
				skipContinuation();
			else if(c == '\n' || c == '\r')
			{
				skipLineEnd();
				return;
			}
			else
				p.pos++;
		}
	}

	// A line that starts with no statement: a backslash at its start is not a continuation.
	void skipUnreadLine()
	{
		// Stepping over the backslash keeps skipRestOfLine from taking it as a continuation and
		// swallowing the following line too.
		if(p.notEOF() && p.currentChar() == '\\') p.pos++;
		skipRestOfLine();
	}

	// The characters up to the next space, tab, CR or LF (possibly none).
	std::string_view readName()
	{
		const uint64_t start = p.pos;
		while(p.notEOF())
		{
			const char c = p.currentChar();
			if(c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
			p.pos++;
		}
		// The view points into the text buffer, so callers copy it into a std::string where they
		// keep the name.
		return std::string_view(p.text + start, p.pos - start);
	}

	std::string lineText() const { return std::to_string(line_num); }

	Parser p;
	// Raised by the parse loops before each statement, so the first line is 1 in messages.
	uint64_t line_num = 0;

private:
	// The backslash and everything after it up to and including the line end.
	void skipContinuation()
	{
		while(p.notEOF() && p.currentChar() != '\n' && p.currentChar() != '\r')
			p.pos++;
		skipLineEnd();
	}
};

struct CornerHash
{
	uint64_t operator()(uint64_t key) const { return fnv1aHash64(&key, 8); }
};

// Keys are position index | normal index << 32; this one would need 2^32 positions and normals.
constexpr uint64_t NO_CORNER = UINT64_MAX;

class ObjParser
{
public:
	ObjParser(const char* text, uint64_t size, const std::string& obj_path_, Zarnet::Mesh& mesh_, float scale_,
	          bool load_mtl_, MTLMaterials& mtl_out_)
	    : r(text, size), obj_path(obj_path_), mesh(mesh_), scale(scale_), load_mtl(load_mtl_), mtl_out(mtl_out_),
	      vertex_map(NO_CORNER, 131072)
	{
		// Until some face supplies a texture index for a corner slot, that slot refers to texture
		// coordinate 0.
		for(int i = 0; i < MAX_FACE_CORNERS; ++i)
		{
			face_vertices[i] = 0;
			face_uvs[i] = 0;
		}
	}

	void parse()
	{
		while(r.p.notEOF())
		{
			r.line_num++;
			r.skipBlanks();
			if(r.p.notEOF() && r.p.currentChar() == '#')
			{
				r.skipRestOfLine();
				continue;
			}
			std::string_view keyword;
			if(!r.p.readLetters(keyword))
			{
				r.skipUnreadLine();
				continue;
			}
			if(keyword == "v")
				readPosition();
			else if(keyword == "vt")
				readTexCoord();
			else if(keyword == "vn")
				readNormal();
			else if(keyword == "f")
			{
				readFace();
				continue; // readFace ends at the line end
			}
			else if(keyword == "usemtl")
				readUseMtl();
			else if(keyword == "mtllib")
				readMtlLib();
			// Drops what the statement's reader left over, such as a fourth number after "v 1 2
			// 3", and the whole of a statement with an unknown keyword.
			r.skipRestOfLine();
		}
		// A face may come before the "vt" lines that raise the UV mapping count.
		if(mesh.num_uv_mappings != 0) mesh.checkAllUVIndices();
		mesh.finalise();
	}

private:
	bool readFloats(float* out, int n)
	{
		for(int i = 0; i < n; ++i)
		{
			r.skipSeparators();
			if(!r.p.readFloat(out[i])) return false;
		}
		return true;
	}

	void readPosition()
	{
		float v[3];
		if(!readFloats(v, 3)) throw quelm::Exception("Parse error while reading position on line " + r.lineText());
		// Scaling happens once, here; normals are stored as read.
		positions.push_back(Vec3f(v[0], v[1], v[2]) * scale);
	}

	void readTexCoord()
	{
		float v[2];
		if(!readFloats(v, 2)) throw quelm::Exception("Parse error while reading tex coord on line " + r.lineText());
		// The first "vt" creates the mapping that addUVs fills. Without any "vt" the count is left
		// alone.
		if(num_tex_coords == 0) mesh.raiseUVMappingCount(1);
		const Vec2f uv(v[0], v[1]);
		mesh.addUVs(&uv, 1);
		num_tex_coords++;
	}

	void readNormal()
	{
		float v[3];
		if(!readFloats(v, 3)) throw quelm::Exception("Parse error while reading normal on line " + r.lineText());
		normals.push_back(Vec3f(v[0], v[1], v[2]));
	}

	bool readIndex(int32_t& out) { return r.p.readInt32(out); }

	// i - 1 for a positive index, i + count for a negative one; 0 is refused with zero_message.
	int64_t resolve(int32_t i, uint64_t count, const char* zero_message)
	{
		if(i == 0)
			throw quelm::Exception(std::string(zero_message) + " (index '0' out of bounds, on line " + r.lineText() +
			                       ")");
		// With 10 positions read so far, 3 gives 2, -1 gives 9 and -11 gives -1. The result is not
		// range checked here, so a caller that indexes an array with it must do that first.
		return i > 0 ? (int64_t)i - 1 : (int64_t)i + (int64_t)count;
	}

	void readFace()
	{
		int num_corners = 0;
		while(true)
		{
			r.skipSeparators();
			if(r.atLineEnd()) break;
			if(num_corners == MAX_FACE_CORNERS) break;

			int32_t pi;
			if(!readIndex(pi))
				throw quelm::Exception("syntax error: no integer following 'f' (line " + r.lineText() + ")");
			const int64_t pos_index = resolve(pi, positions.size(), "Position index invalid.");
			bool has_normal = false;
			int64_t normal_index = 0;
			if(r.p.notEOF() && r.p.currentChar() == '/')
			{
				r.p.pos++;
				int32_t ti;
				// In "1//3" nothing stands between the slashes, so a failed read is no error and
				// the slot keeps its value. After the second slash a number is required.
				if(readIndex(ti))
					face_uvs[num_corners] = (uint32_t)resolve(ti, num_tex_coords, "Invalid tex coord index.");
				if(r.p.notEOF() && r.p.currentChar() == '/')
				{
					r.p.pos++;
					int32_t ni;
					if(!readIndex(ni))
						throw quelm::Exception("syntax error: no integer following '/' (line " + r.lineText() + ")");
					normal_index = resolve(ni, normals.size(), "Invalid normal index.");
					has_normal = true;
				}
			}

			// Both range checks must come before the key is built: a negative index would spill
			// sign bits over the other half of the key, and the array reads below rely on them.
			if(pos_index < 0 || pos_index >= (int64_t)positions.size())
				throw quelm::Exception("Position index invalid. (index '" + std::to_string(pos_index) +
				                       "' out of bounds, on line " + r.lineText() + ")");
			if(has_normal && (normal_index < 0 || normal_index >= (int64_t)normals.size()))
				throw quelm::Exception("Normal index invalid. (index '" + std::to_string(normal_index) +
				                       "' out of bounds, on line " + r.lineText() + ")");

			// Position 5 with normal 2 gives 2 * 2^32 + 5 = 8589934597. The texture index is not
			// part of the key, so corners that differ only there share a vertex; it travels
			// separately in face_uvs.
			const uint64_t key = (uint64_t)pos_index | ((uint64_t)normal_index << 32);
			// The value offered is the index the next added vertex will get, so it must be taken
			// before addVertex runs. If the key is already present, vertex refers to the index
			// stored earlier.
			const auto [vertex, inserted] = vertex_map.insert(key, (uint32_t)mesh.vert_positions.size());
			if(inserted)
			{
				// A failure here ends the whole parse, so the map may already hold the key.
				if(has_normal)
					mesh.addVertex(positions[pos_index], normals[normal_index]);
				else
					mesh.addVertex(positions[pos_index]);
			}
			face_vertices[num_corners] = *vertex;
			num_corners++;
		}
		r.skipRestOfLine(); // the line end, or the corners past the last slot

		if(num_corners < 3)
			throw quelm::Exception("Invalid number of vertices in face: " + std::to_string(num_corners) + " (line " +
			                       r.lineText() + ")");
		// No "usemtl" has come yet, so material_indices is still empty and index 0 is free. A
		// later "usemtl default" finds this entry instead of adding a second one.
		if(current_material < 0)
		{
			material_indices.emplace("default", 0);
			mesh.addMaterialUsed(Zarnet::InlineString("default"));
			current_material = 0;
		}
		const uint32_t mat = (uint32_t)current_material;
		if(num_corners == 3)
			mesh.addTriangle(face_vertices, face_uvs, mat);
		else if(num_corners == 4)
			mesh.addQuad(face_vertices, face_uvs, mat);
		else
			for(int k = 2; k < num_corners; ++k)
			{
				// A fan around the first corner: five corners give (0,1,2), (0,2,3) and (0,3,4),
				// so n corners make n - 2 triangles.
				const uint32_t v[3] = {face_vertices[0], face_vertices[k - 1], face_vertices[k]};
				const uint32_t t[3] = {face_uvs[0], face_uvs[k - 1], face_uvs[k]};
				mesh.addTriangle(v, t, mat);
			}
	}

	void readUseMtl()
	{
		r.skipSeparators();
		const std::string name(r.readName());
		auto it = material_indices.find(name);
		if(it != material_indices.end())
			current_material = it->second;
		else
		{
			// Each new name is entered in the map and the mesh together, so the map's size before
			// the insertion is the new material's index. Repeated names reuse theirs.
			const int64_t index = (int64_t)material_indices.size();
			material_indices.emplace(name, index);
			mesh.addMaterialUsed(Zarnet::InlineString(name));
			current_material = index;
		}
	}

	void readMtlLib()
	{
		r.skipSeparators();
		std::string name(r.readName());
		if(!load_mtl) return;
		// Only characters that keep the name inside the OBJ's folder.
		for(char& c : name)
			if(!(c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
				c = '_';
		// Slashes have become underscores by now, so "../lib/a.mtl" is looked up as ".._lib_a.mtl"
		// beside the OBJ.
		const std::string mtl_path = FileUtils::joinPaths(FileUtils::getParentDirectoryPath(obj_path), name);
		// "", "." and ".." name the folder itself or its parent: no library there.
		std::error_code ec;
		// The overload taking ec reports failure through it instead of throwing.
		if(!FileUtils::fileExists(mtl_path) || std::filesystem::is_directory(mtl_path, ec)) return;
		MappedFileView file(mtl_path);
		// Each library found replaces the previous contents of mtl_out, so with several "mtllib"
		// statements the last one found remains.
		parseMtlText(static_cast<const char*>(file.fileData()), file.fileSize(), mtl_path, mtl_out);
	}

	LineReader r;
	// Held by reference, like mesh and mtl_out, so the caller's objects must outlive the parser.
	const std::string& obj_path;
	Zarnet::Mesh& mesh;
	const float scale;
	const bool load_mtl;
	MTLMaterials& mtl_out;

	std::vector<Vec3f> positions; // scaled
	std::vector<Vec3f> normals;
	uint64_t num_tex_coords = 0;
	std::unordered_map<std::string, int64_t> material_indices;
	// -1 until the first "usemtl" or the first face sets it.
	int64_t current_material = -1;
	ProbingHashMap<uint64_t, uint32_t, CornerHash> vertex_map;
	// Not cleared between faces: a corner without a texture index keeps the earlier face's.
	uint32_t face_vertices[MAX_FACE_CORNERS];
	uint32_t face_uvs[MAX_FACE_CORNERS];
};

} // namespace

void parseObjText(const char* text, uint64_t size, const std::string& obj_path, Zarnet::Mesh& mesh, float scale,
                  bool load_mtl, MTLMaterials& mtl_out)
{
	try
	{
		ObjParser parser(text, size, obj_path, mesh, scale, load_mtl, mtl_out);
		parser.parse();
	}
	catch(const Zarnet::ZarnetException& e)
	{
		throw quelm::Exception(e.what());
	}
}

void loadObjFile(const std::string& path, Zarnet::Mesh& mesh, float scale, bool load_mtl, MTLMaterials& mtl_out)
{
	// The mapping must stay alive until parseObjText returns, since the parser reads directly from
	// it.
	MappedFileView file(path);
	parseObjText(static_cast<const char*>(file.fileData()), file.fileSize(), path, mesh, scale, load_mtl, mtl_out);
}

void parseMtlText(const char* text, uint64_t size, const std::string& mtl_path, MTLMaterials& mtl_out)
{
	// The old contents go before any parsing, so after an exception mtl_out holds the new path and
	// the materials read up to the error.
	mtl_out.mtl_file_path = mtl_path;
	mtl_out.materials.clear();

	LineReader r(text, size);
	auto current = [&]() -> MTLMaterial&
	{
		if(mtl_out.materials.empty()) throw quelm::Exception("No material specified yet. (line " + r.lineText() + ")");
		// The reference is good only until the next "newmtl", whose push_back may move the
		// materials.
		return mtl_out.materials.back();
	};
	auto readColour = [&](Vec3f& out)
	{
		float c[3];
		for(int i = 0; i < 3; ++i)
		{
			r.skipSeparators();
			if(!r.p.readFloat(c[i]))
				throw quelm::Exception(std::string(i == 1 ? "Parse error while reading colouur on line "
				                                          : "Parse error while reading colour on line ") +
				                       r.lineText());
		}
		// Assigned only after all three numbers are read, so a failure leaves the colour as it
		// was.
		out = Vec3f(c[0], c[1], c[2]);
	};
	auto readScalar = [&](float MTLMaterial::*field, const char* what)
	{
		// Fetched before the number is read, so a statement ahead of the first "newmtl" is
		// reported as such even if its value is malformed too.
		MTLMaterial& m = current();
		r.skipSeparators();
		float v;
		if(!r.p.readFloat(v))
			throw quelm::Exception(std::string("Parse error while reading ") + what + " on line " + r.lineText());
		m.*field = v;
	};

	while(r.p.notEOF())
	{
		r.line_num++;
		r.skipBlanks();
		std::string_view keyword;
		if(r.p.eof() || r.p.currentChar() == '#' || !r.p.readIdentifier(keyword))
		{
			r.skipUnreadLine();
			continue;
		}
		{
			if(keyword == "newmtl")
			{
				r.skipSeparators();
				// Starts from the defaults in MTLMaterial, which stay for every statement the
				// library omits.
				MTLMaterial m;
				m.name = std::string(r.readName());
				mtl_out.materials.push_back(std::move(m));
			}
			else if(keyword == "Ka")
				readColour(current().Ka);
			else if(keyword == "Kd")
				readColour(current().Kd);
			else if(keyword == "Ks")
				readColour(current().Ks);
			else if(keyword == "Tf")
				readColour(current().Tf);
			else if(keyword == "Ns")
				readScalar(&MTLMaterial::Ns, "Ns");
			else if(keyword == "Ni")
				readScalar(&MTLMaterial::Ni, "Ni");
			else if(keyword == "d")
				readScalar(&MTLMaterial::d, "d");
			else if(keyword == "map_Kd")
			{
				MTLMaterial& m = current();
				r.skipSeparators();
				m.map_Kd = std::string(r.readName());
			}
		}
		r.skipRestOfLine();
	}
}
