#pragma once
// A counted reference to a KS_Resource_Pool (atomic count); the pool is deleted when the last
// one goes. Each handle out of the pool holds one, and the pool holds one to itself until its
// owner releases it, so the pool outlives its owner while handles are out.
#include <ace/Refcounted_Auto_Ptr.h>
#include <ace/Thread_Mutex.h>

template <typename T>
class KS_Resource_Pool;

template <typename T>
class KS_Resource_Pool_Ptr : public ACE_Refcounted_Auto_Ptr<KS_Resource_Pool<T>, ACE_Thread_Mutex> {
public:
    explicit KS_Resource_Pool_Ptr(KS_Resource_Pool<T>* pool = nullptr)
        : ACE_Refcounted_Auto_Ptr<KS_Resource_Pool<T>, ACE_Thread_Mutex>(pool) {}
};
