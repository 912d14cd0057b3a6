// The stack of error records of each session; the newest LOG_STACK_MAX are kept.
#include <cstdlib>
#include <cstring>

#include "logging/zz_log_table.h"

namespace {

// Releases what logCreateItem allocated: the record and its own copies of the two strings.
void freeItem(LOGITEM* item)
{
    free(item->text);
    free(item->appName);
    free(item);
}

// Hands out the top record into the caller's buffers and pops it.
int32_t takeTop(HLOG hlog, int32_t* code, char* text, char* appName)
{
    CzzLogSlot* slot = zzLogOpenSlot(hlog);
    // Tested before anything is written or popped, so a call with a null code or text leaves the
    // record on the stack.
    if (!slot || !slot->first || !code || !text)
        return 0;
    *code = slot->top->code;
    // The record keeps its text whole and it is cut only here; the caller's buffer needs
    // LOG_TEXT_CUT + 1 bytes.
    zzLogCopy(text, slot->top->text, LOG_TEXT_CUT);
    if (appName)
        zzLogCopy(appName, slot->top->appName, LOG_APPNAME_MAX);
    return logPopMsg(hlog);
}

}  // namespace

extern "C" {

int32_t logCreateItem(int32_t code, const char* text, const char* appName, LOGITEM** item)
{
    if (!text || !appName || !item)
        return 0;
    // Too long a text is only reported; the record is still made with all of it.
    if (strlen(text) >= LOG_TEXT_CUT)
        logException("Message to long");
    LOGITEM* p = static_cast<LOGITEM*>(malloc(sizeof(LOGITEM)));
    char* t = strdup(text);
    char* a = strdup(appName);
    if (!p || !t || !a) {
        // free accepts null, so this releases whichever of the three allocations succeeded.
        free(p);
        free(t);
        free(a);
        return 0;
    }
    *p = LOGITEM{code, t, a, nullptr};
    *item = p;
    return 1;
}

int32_t logPushMsg(HLOG hlog, int32_t code, const char* text, const char* appName)
{
    CzzLogGuard guard(zzLogLock());
    CzzLogSlot* slot = zzLogOpenSlot(hlog);
    if (!slot)
        return 0;
    LOGITEM* item;
    if (!logCreateItem(code, text, appName, &item))
        return logException("Couldn't allocate memory for log message");
    // The links run from newest to oldest, so a pop only has to follow next from top.
    item->next = slot->top;
    slot->top = item;
    if (!slot->first)
        slot->first = item;
    if (slot->records == LOG_STACK_MAX) {
        // The server never pops: drop the oldest record.
        LOGITEM* oldest = slot->order[slot->base];
        // With N for LOG_STACK_MAX and base 0, base becomes 1 and records N - 1, so the new item
        // goes to order[(1 + N - 1) % N], which is order[0], the place just given up.
        slot->base = (slot->base + 1) % LOG_STACK_MAX;
        slot->first = slot->order[slot->base];
        // This link still points to the oldest record, which is freed next.
        slot->first->next = nullptr;
        freeItem(oldest);
        --slot->records;
    }
    slot->order[(slot->base + slot->records++) % LOG_STACK_MAX] = item;
    return 1;
}

int32_t logPopMsg(HLOG hlog)
{
    CzzLogGuard guard(zzLogLock());
    // Only the range is checked, not whether the session is open.
    if (static_cast<uint32_t>(hlog) >= LOG_SESSIONS)
        return logException("Invalid HLOG");
    CzzLogSlot& slot = zzLogSlots[hlog];
    if (!slot.first)
        return 0;
    LOGITEM* top = slot.top;
    slot.top = top->next;
    if (!slot.top)
        slot.first = nullptr;
    // This also gives up the last used place in order, which the next push overwrites; base stays.
    --slot.records;
    freeItem(top);
    return 1;
}

int32_t logReset(HLOG hlog)
{
    CzzLogGuard guard(zzLogLock());
    CzzLogSlot* slot = zzLogOpenSlot(hlog);
    if (!slot || !slot->first)
        return 0;
    // Ends when logPopMsg returns 0 for the empty stack.
    while (logPopMsg(hlog))
        ;
    return 1;
}

int32_t logGetLastErrorEx(HLOG hlog, int32_t* code, char* text, char* appName)
{
    if (!appName)
        return 0;
    CzzLogGuard guard(zzLogLock());
    return takeTop(hlog, code, text, appName);
}

int32_t logGetLastError(HLOG hlog, int32_t* code, char* text)
{
    CzzLogGuard guard(zzLogLock());
    return takeTop(hlog, code, text, nullptr);
}

// An entry with code 0 ends the table, so 0 itself cannot be looked up. The first match wins, and
// a miss leaves *value unchanged.
int32_t logMsgText(int32_t code, int32_t* value, const LOGMSGTEXT* table)
{
    if (!value || !table || code == 0)
        return 0;
    for (; table->code != 0; ++table)
        if (table->code == code) {
            *value = table->value;
            return 1;
        }
    return 0;
}

}  // extern "C"
