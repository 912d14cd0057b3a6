/*
 * Records whether the variable existed apart from its text, so an empty value returns as empty and
 * an absent one is unset.
 */
#include "tests/support/zz_scoped_env.h"
#include <cstdlib>

CzzScopedEnv::CzzScopedEnv(const std::string& name, const std::string& value)
    : m_name(name)
{
    const char* old = std::getenv(name.c_str());
    m_had = old != nullptr;
    m_old = old ? old : "";
    ::setenv(name.c_str(), value.c_str(), 1);
}

CzzScopedEnv::~CzzScopedEnv()
{
    if (m_had)
        ::setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}
