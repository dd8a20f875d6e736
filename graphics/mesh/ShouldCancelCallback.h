// How a long job asks whether to stop.
#pragma once

class ShouldCancelCallback
{
public:
	virtual ~ShouldCancelCallback() = default;
	virtual bool shouldCancel() = 0;
};

class DummyShouldCancelCallback : public ShouldCancelCallback
{
public:
	bool shouldCancel() override { return false; }
};
