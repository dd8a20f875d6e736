/*
 * Matches Lua patterns by recursive backtracking over pointers into the subject and the pattern,
 * which are not copied and must outlive the matcher. matchAt resets the captures and enters match,
 * which walks simple items in a loop and recurses where a choice may have to be undone:
 * repetitions, optional items and captures. A null result means that this branch failed and the
 * caller may try another. The step count grows in the loops of match and its helpers, so the
 * callback also gets its turn during long backtracking.
 */
#include "scripting/LuaPatternMatcher.h"

#include <cctype>
#include <cstring>

namespace
{
constexpr int MAX_DEPTH = 200; // recursion of the matcher, as Lua's C call limit
constexpr char ESCAPE = '%';

// c must be 0 to 255, as the cctype functions require. An upper-case class letter negates: for c
// '7' and cl 'D', isdigit is true, so the result is false. A cl that is no class letter stands for
// itself, which is how "%." matches only a dot.
bool singleClassMatch(int c, int cl)
{
	bool res;
	switch(std::tolower(cl))
	{
	case 'a':
		res = std::isalpha(c);
		break;
	case 'c':
		res = std::iscntrl(c);
		break;
	case 'd':
		res = std::isdigit(c);
		break;
	case 'g':
		res = std::isgraph(c);
		break;
	case 'l':
		res = std::islower(c);
		break;
	case 'p':
		res = std::ispunct(c);
		break;
	case 's':
		res = std::isspace(c);
		break;
	case 'u':
		res = std::isupper(c);
		break;
	case 'w':
		res = std::isalnum(c);
		break;
	case 'x':
		res = std::isxdigit(c);
		break;
	default:
		return cl == c;
	}
	return std::isupper(cl) ? !res : res;
}

// p at '[', ec at its ']'.
bool matchBracketClass(int c, const char* p, const char* ec)
{
	bool sig = true;
	if(*(p + 1) == '^')
	{
		sig = false;
		p++;
	}
	while(++p < ec)
	{
		if(*p == ESCAPE)
		{
			p++;
			if(singleClassMatch(c, (unsigned char)*p)) return sig;
		}
		else if(*(p + 1) == '-' && p + 2 < ec)
		{
			// For "[a-f]" p moves from 'a' to 'f' and c is tested against both ends. A '-' just
			// before the closing bracket, as in "[a-]", fails the p + 2 < ec test and is an
			// ordinary character.
			p += 2;
			if((unsigned char)*(p - 2) <= c && c <= (unsigned char)*p) return sig;
		}
		else if((unsigned char)*p == c)
			return sig;
	}
	return !sig;
}
} // namespace

LuaPatternMatcher::LuaPatternMatcher(std::string_view subject, std::string_view pattern, StepFn step, void* context)
    : src_init(subject.data()), src_end(subject.data() + subject.size()), p_init(pattern.data()),
      p_end(pattern.data() + pattern.size()), step_fn(step), step_context(context)
{
}

void LuaPatternMatcher::step()
{
	// The count is not reset by matchAt, so many short matches on one matcher add up to a callback
	// too.
	if(++steps % STEPS_PER_CALLBACK == 0 && step_fn) step_fn(step_context);
}

size_t LuaPatternMatcher::matchAt(size_t start, size_t pattern_start)
{
	num_captures = 0;
	depth = 0;
	// A '^' has no anchor meaning in match; a caller that wants an anchor must handle it and pass
	// a pattern_start behind it. The result counts from the start of the subject: "b" matched in
	// "abc" at start 1 gives 2.
	const char* e = match(src_init + start, p_init + pattern_start);
	return e ? size_t(e - src_init) : NO_MATCH;
}

const char* LuaPatternMatcher::classEnd(const char* p) const
{
	// Returns the position behind one item: one character for "a", two for "%d", and behind the
	// closing bracket for a set. p must be before p_end.
	if(*p++ == ESCAPE)
	{
		if(p >= p_end) throw LuaPatternError("malformed pattern (ends with '%')");
		return p + 1;
	}
	if(*(p - 1) == '[')
	{
		if(p < p_end && *p == '^') p++;
		// One character is taken before the first test for ']', so "[]]" is a set that contains
		// ']'. Running off the pattern repeats the loop, which then throws.
		do
		{
			if(p >= p_end) throw LuaPatternError("malformed pattern (missing ']')");
			if(*(p++) == ESCAPE && p < p_end) p++;
		} while(p >= p_end || *p != ']');
		return p + 1;
	}
	return p;
}

bool LuaPatternMatcher::singleMatch(const char* s, const char* p, const char* ep) const
{
	// At the end of the subject even '.' fails, which is what ends the counting loop in maxExpand.
	if(s >= src_end) return false;
	const int c = (unsigned char)*s;
	switch(*p)
	{
	case '.':
		return true;
	case ESCAPE:
		return singleClassMatch(c, (unsigned char)*(p + 1));
	case '[':
		return matchBracketClass(c, p, ep - 1);
	default:
		return (unsigned char)*p == c;
	}
}

const char* LuaPatternMatcher::maxExpand(const char* s, const char* p, const char* ep)
{
	ptrdiff_t i = 0;
	while(singleMatch(s + i, p, ep))
	{
		step();
		i++;
	}
	// Gives back one repetition at a time, down to none. For "a*ab" on "aaab", i starts at 3, the
	// rest "ab" fails there, and with i at 2 it matches up to offset 4.
	while(i >= 0)
	{
		step();
		const char* res = match(s + i, ep + 1);
		if(res) return res;
		i--;
	}
	return nullptr;
}

const char* LuaPatternMatcher::minExpand(const char* s, const char* p, const char* ep)
{
	for(;;)
	{
		step();
		// The rest is tried before another character is taken, so "<.->" on "<a><b>" ends at
		// offset 3.
		const char* res = match(s, ep + 1);
		if(res) return res;
		if(!singleMatch(s, p, ep)) return nullptr;
		s++;
	}
}

const char* LuaPatternMatcher::startCapture(const char* s, const char* p, ptrdiff_t what)
{
	if(num_captures >= MAX_CAPTURES) throw LuaPatternError("too many captures");
	captures[num_captures].start = size_t(s - src_init);
	captures[num_captures].len = what;
	num_captures++;
	const char* res = match(s, p);
	// A failed branch must leave no capture behind for the next one.
	if(res == nullptr) num_captures--;
	return res;
}

const char* LuaPatternMatcher::endCapture(const char* s, const char* p)
{
	int l = -1;
	// The search runs backwards because ')' closes the innermost open capture.
	for(int i = num_captures - 1; i >= 0; i--)
		if(captures[i].len == CAP_UNFINISHED)
		{
			l = i;
			break;
		}
	if(l < 0) throw LuaPatternError("invalid pattern capture");
	captures[l].len = (s - src_init) - ptrdiff_t(captures[l].start);
	const char* res = match(s, p);
	// Opened again, so that another branch can close it at a different place.
	if(res == nullptr) captures[l].len = CAP_UNFINISHED;
	return res;
}

const char* LuaPatternMatcher::matchBalance(const char* s, const char* p)
{
	if(p + 1 >= p_end) throw LuaPatternError("malformed pattern (missing arguments to '%b')");
	if(s >= src_end || *s != *p) return nullptr;
	const char b = *p, e = *(p + 1);
	int cont = 1;
	while(++s < src_end)
	{
		step();
		// The closing character is tested first, so with equal delimiters the next one ends the
		// match. For "%b()" on "(a(b)c)d" cont goes 1, 2, 1, 0 and the match ends at offset 7.
		if(*s == e)
		{
			if(--cont == 0) return s + 1;
		}
		else if(*s == b)
			cont++;
	}
	return nullptr;
}

const char* LuaPatternMatcher::matchCapture(const char* s, int l)
{
	l -= '1';
	if(l < 0 || l >= num_captures || captures[l].len == CAP_UNFINISHED) throw LuaPatternError("invalid capture index");
	// A position capture counts as empty text, so referring back to it matches without moving s.
	const size_t len = size_t(captures[l].len == CAP_POSITION ? 0 : captures[l].len);
	if(size_t(src_end - s) >= len && std::memcmp(src_init + captures[l].start, s, len) == 0) return s + len;
	return nullptr;
}

const char* LuaPatternMatcher::match(const char* s, const char* p)
{
	if(++depth > MAX_DEPTH) throw LuaPatternError("pattern too complex");
	struct DepthGuard
	{
		int& d;
		// Runs on an exception as well as on each return, so depth counts only the calls still
		// open.
		~DepthGuard() { d--; }
	} guard{depth};
	for(;;)
	{
		step();
		if(p == p_end) return s;
		switch(*p)
		{
		case '(':
			if(p + 1 < p_end && *(p + 1) == ')') return startCapture(s, p + 2, CAP_POSITION);
			return startCapture(s, p + 1, CAP_UNFINISHED);
		case ')':
			return endCapture(s, p + 1);
		case '$':
			if(p + 1 == p_end) return (s == src_end) ? s : nullptr;
			break;
		case ESCAPE:
			if(p + 1 < p_end && *(p + 1) == 'b')
			{
				s = matchBalance(s, p + 2);
				if(s == nullptr) return nullptr;
				p += 4;
				continue;
			}
			if(p + 1 < p_end && *(p + 1) == 'f')
			{
				p += 2;
				if(p >= p_end || *p != '[') throw LuaPatternError("missing '[' after '%f' in pattern");
				const char* ep = classEnd(p);
				// Both edges of the subject count as a zero character. "%f[%w]" matches between '
				// ' and 'c' in " cat" and consumes nothing, so s stays.
				const int prev = (s == src_init) ? 0 : (unsigned char)*(s - 1);
				const int cur = (s < src_end) ? (unsigned char)*s : 0;
				if(!matchBracketClass(prev, p, ep - 1) && matchBracketClass(cur, p, ep - 1))
				{
					p = ep;
					continue;
				}
				return nullptr;
			}
			if(p + 1 < p_end && std::isdigit((unsigned char)*(p + 1)))
			{
				s = matchCapture(s, (unsigned char)*(p + 1));
				if(s == nullptr) return nullptr;
				p += 2;
				continue;
			}
			break;
		default:
			break;
		}
		const char* ep = classEnd(p);
		const bool m = singleMatch(s, p, ep);
		// The pattern has no terminator to rely on, so ep is read only when it is inside.
		if(ep < p_end)
		{
			switch(*ep)
			{
			case '?':
			{
				if(m)
				{
					const char* res = match(s + 1, ep + 1);
					if(res) return res;
				}
				// Taking the character did not work out; the loop goes on without it at the same
				// depth.
				p = ep + 1;
				continue;
			}
			case '+':
				return m ? maxExpand(s + 1, p, ep) : nullptr;
			case '*':
				return maxExpand(s, p, ep);
			case '-':
				return minExpand(s, p, ep);
			default:
				break;
			}
		}
		if(!m) return nullptr;
		s++;
		p = ep;
	}
}
