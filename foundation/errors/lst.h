#pragma once
// A doubly linked list of values whose nodes come from the COM task allocator, the list type
// that the stored-procedure library also hands out. The list owns its nodes and the values in
// them; it is not copied. One thread at a time.
//
// AddTail either appends the value or, when no node can be had, raises a _com_error with
// E_OUTOFMEMORY and leaves the list as it was. RemoveHead / RemoveTail on an empty list raise a
// _com_error with E_UNEXPECTED and change nothing.
#include <new>
#include <utility>

#include "platform/com/com_error.h"
#include "platform/com/task_memory.h"
#include "platform/core/winerror.h"

template <class T>
class Lst {
public:
    struct Node {
        T value;
        Node* next;
        Node* prev;
    };

    Lst() = default;
    virtual ~Lst() {
        while (first_) {
            Node* node = first_;
            first_ = node->next;
            node->~Node();
            CoTaskMemFree(node);
        }
        last_ = nullptr;
        count_ = 0;
    }
    Lst(const Lst&) = delete;
    Lst& operator=(const Lst&) = delete;

    void AddTail(const T& value) {
        void* block = CoTaskMemAlloc(sizeof(Node));
        if (!block) throw _com_error(E_OUTOFMEMORY);
        Node* node;
        try {
            node = new (block) Node{value, nullptr, last_};
        } catch (...) {
            CoTaskMemFree(block);
            throw;
        }
        if (last_)
            last_->next = node;
        else
            first_ = node;
        last_ = node;
        ++count_;
    }

    T RemoveHead() {
        if (!first_) throw _com_error(E_UNEXPECTED);
        Node* node = first_;
        first_ = node->next;
        if (first_)
            first_->prev = nullptr;
        else
            last_ = nullptr;
        --count_;
        return Take(node);
    }

    T RemoveTail() {
        if (!last_) throw _com_error(E_UNEXPECTED);
        Node* node = last_;
        last_ = node->prev;
        if (last_)
            last_->next = nullptr;
        else
            first_ = nullptr;
        --count_;
        return Take(node);
    }

    bool IsEmpty() const { return count_ == 0; }
    int GetCount() const { return count_; }
    const Node* Head() const { return first_; }
    const Node* Tail() const { return last_; }

private:
    static T Take(Node* node) {
        T value = std::move(node->value);
        node->~Node();
        CoTaskMemFree(node);
        return value;
    }

    Node* first_ = nullptr;
    Node* last_ = nullptr;
    int count_ = 0;
};
