// Runs `body` on a thread of its own and waits for it to end: with the
// system's threads on Windows, with POSIX threads elsewhere, so that a
// transcript program builds for both from one source.
#pragma once

#ifdef _WIN32
#include <windows.h>

static DWORD WINAPI run_body(void* body) {
    (*(void (**)(void))body)();
    return 0;
}

static void run_on_a_second_thread(void (*body)(void)) {
    HANDLE thread = CreateThread(NULL, 0, &run_body, &body, 0, NULL);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}
#else
#include <pthread.h>

static void* run_body(void* body) {
    (*(void (**)(void))body)();
    return NULL;
}

static void run_on_a_second_thread(void (*body)(void)) {
    pthread_t thread;
    pthread_create(&thread, NULL, &run_body, &body);
    pthread_join(thread, NULL);
}
#endif
