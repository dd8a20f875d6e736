// The handle that holds one reference to a reference-counted object (ThreadSafeRefCounted or
// RefCounted) and destroys the object when the last reference goes.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

template <class T>
class RefCountedPtr
{
public:
	RefCountedPtr() : ob(nullptr) {}
	RefCountedPtr(std::nullptr_t) : ob(nullptr) {}
	// Takes a reference to ob (which may be null).
	RefCountedPtr(T* ob_) : ob(ob_) { if(ob) ob->incRefCount(); }
	RefCountedPtr(const RefCountedPtr& other) : ob(other.ob) { if(ob) ob->incRefCount(); }
	RefCountedPtr(RefCountedPtr&& other) noexcept : ob(other.ob) { other.ob = nullptr; }
	template <class S>
	RefCountedPtr(const RefCountedPtr<S>& other) : ob(other.ptr()) { if(ob) ob->incRefCount(); }

	~RefCountedPtr() { release(); }

	RefCountedPtr& operator=(const RefCountedPtr& other)
	{
		T* old = ob;
		ob = other.ob;
		if(ob) ob->incRefCount();
		decRef(old); // After the increment, so that self-assignment is safe.
		return *this;
	}
	RefCountedPtr& operator=(RefCountedPtr&& other) noexcept
	{
		if(this != &other)
		{
			T* old = ob;
			ob = other.ob;
			other.ob = nullptr;
			decRef(old);
		}
		return *this;
	}
	RefCountedPtr& operator=(T* new_ob)
	{
		T* old = ob;
		ob = new_ob;
		if(ob) ob->incRefCount();
		decRef(old);
		return *this;
	}

	// Drops the reference held, if any; the handle becomes null.
	void release()
	{
		T* old = ob;
		ob = nullptr;
		decRef(old);
	}

	T* ptr() const { return ob; }
	T* getPointer() const { return ob; }
	T* operator->() const { return ob; }
	T& operator*() const { return *ob; }
	bool isNull() const { return ob == nullptr; }
	bool nonNull() const { return ob != nullptr; }
	explicit operator bool() const { return ob != nullptr; }

	template <class S>
	RefCountedPtr<S> downcast() const { return RefCountedPtr<S>(static_cast<S*>(ob)); }
	template <class S>
	S* downcastToPtr() const { return static_cast<S*>(ob); }
	template <class S>
	bool isType() const { return dynamic_cast<S*>(ob) != nullptr; }

	bool operator==(const RefCountedPtr& o) const { return ob == o.ob; }
	bool operator==(const T* o) const { return ob == o; }
	bool operator<(const RefCountedPtr& o) const { return std::less<T*>()(ob, o.ob); }

private:
	static void decRef(T* p)
	{
		if(p && p->decRefCount() == 0)
			delete p;
	}

	T* ob;
};

template <class T>
struct std::hash<RefCountedPtr<T>>
{
	size_t operator()(const RefCountedPtr<T>& p) const { return std::hash<T*>()(p.ptr()); }
};
