#include "foundation/MyThread.h"

#include <openssl/crypto.h>

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"

#include <exception>
#include <pthread.h>

StopSignalsBlockedScope::StopSignalsBlockedScope()
{
	sigset_t stop_signals;
	sigemptyset(&stop_signals);
	sigaddset(&stop_signals, SIGINT);
	sigaddset(&stop_signals, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask);
}

StopSignalsBlockedScope::~StopSignalsBlockedScope()
{
	pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

MyThread::MyThread() : launched(false), finished(false) {}

MyThread::~MyThread() = default;

void MyThread::launch()
{
	{
		Lock lock(state_mutex);
		if(launched) throw quelm::Exception("Thread already launched.");
		launched = true;
	}

	incRefCount(); // The thread's own reference, released by entryPoint.

	// The thread is detached, so join() is a wait on the finished flag rather than pthread_join,
	// which could be called only once and from one thread.
	pthread_attr_t attr;
	bool created = false;
	if(pthread_attr_init(&attr) == 0)
	{
		pthread_t handle;
		if(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0)
		{
			const StopSignalsBlockedScope blocked;
			created = pthread_create(&handle, &attr, entryPoint, this) == 0;
		}
		pthread_attr_destroy(&attr);
	}

	if(!created)
	{
		// The caller launched through a reference of its own (or a plain pointer it still uses),
		// so this never destroys the object.
		decRefCount();
		Lock lock(state_mutex);
		launched = false;
		finished_cond.notifyAll(); // Releases a join that began during this launch.
		throw quelm::Exception("Thread creation failed.");
	}
}

void MyThread::join()
{
	Lock lock(state_mutex);
	while(launched && !finished)
		finished_cond.wait(state_mutex);
}

bool MyThread::isLaunched()
{
	Lock lock(state_mutex);
	return launched;
}

bool MyThread::hasFinished()
{
	Lock lock(state_mutex);
	return finished;
}

void* MyThread::entryPoint(void* arg)
{
	MyThread* thread = static_cast<MyThread*>(arg);
	try
	{
		thread->run();
	}
	catch(quelm::Exception& e)
	{
		// quelm::Exception is no std::exception, so std::terminate would not show the message.
		printLineToStdErr("MyThread: uncaught quelm::Exception: " + e.what());
		std::terminate();
	}

	// Free libcrypto's per-thread state now, before joiners are released: OpenSSL would free it only
	// at thread exit, which a process that ends right after the join may never wait for.
	OPENSSL_thread_stop();

	{
		// Notified under the mutex: a joiner may release its reference as soon as it sees the
		// flag, and our own reference keeps the object alive until after the unlock.
		Lock lock(thread->state_mutex);
		thread->finished = true;
		thread->finished_cond.notifyAll();
	}

	// May destroy the object.
	if(thread->decRefCount() == 0) delete thread;
	return nullptr;
}
