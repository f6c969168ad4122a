/*
 * Stand-ins for the GSSAPI and LDAP functions that Debian's libpq.a refers to.
 *
 * Debian builds libpq with GSSAPI (Kerberos) and LDAP support but ships no static
 * Kerberos libraries (libgssapi_krb5, libkrb5, ...), and libldap.a needs a static
 * libp11-kit that Debian does not ship either. A fully static link of libpq therefore
 * needs these symbols from somewhere else; this file gives every one of them a body
 * that fails, so that libpq takes its own error paths:
 *
 *   GSSAPI (11 functions and one object):
 *     gss_acquire_cred gss_delete_sec_context gss_display_status gss_import_name
 *     gss_init_sec_context gss_release_buffer gss_release_cred gss_release_name
 *     gss_unwrap gss_wrap gss_wrap_size_limit, and GSS_C_NT_HOSTBASED_SERVICE
 *   LDAP (12 functions):
 *     ldap_count_entries ldap_err2string ldap_first_entry ldap_get_values_len
 *     ldap_init ldap_msgfree ldap_result ldap_search_st ldap_set_option
 *     ldap_simple_bind ldap_unbind ldap_value_free_len
 *
 * What that means for a statically linked program:
 *   - No credential cache is ever found, so gssencmode=prefer (libpq's default) goes
 *     straight to a plain or TLS connection, gssencmode=require fails with libpq's
 *     "GSSAPI encryption required but was impossible ..." and a server asking for GSSAPI
 *     authentication is refused with libpq's "GSSAPI ..." error.
 *   - ldap:// entries in a connection service file fail with libpq's "could not create
 *     LDAP structure".
 *
 * Only the static link uses this archive (cmake/static-link): in a dynamic link these
 * definitions would take the place of the real libraries' functions.
 *
 * The declarations are our own: the types are reduced to what the calls pass (32-bit
 * status words, opaque handles, length-and-pointer buffers), which is all the calling
 * convention depends on.
 */
#include <stddef.h>
#include <stdint.h>

/* ------------------------------------------------------------------ GSSAPI */

typedef uint32_t gss_status;
typedef struct {
    size_t length;
    void *value;
} gss_buffer;
typedef struct {
    uint32_t length;
    void *elements;
} gss_oid_desc;

/* The generic "routine failed" major status (routine error 13 in bits 16-23). */
#define GSS_FAILURE ((gss_status)13u << 16)

static const char gss_unavailable[] = "GSSAPI is not available in this statically linked build";

/* The host-based service name type; its value is the one GSSAPI defines for it
   (1.2.840.113554.1.2.1.4), though nothing here ever looks at it. */
static gss_oid_desc hostbased_service = {10, (void *)"\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04"};
gss_oid_desc *GSS_C_NT_HOSTBASED_SERVICE = &hostbased_service;

static gss_status gss_fail(gss_status *minor) {
    if (minor)
        *minor = 0;
    return GSS_FAILURE;
}

static void clear_handle(void **handle) {
    if (handle)
        *handle = NULL;
}

static void clear_buffer(gss_buffer *buffer) {
    if (buffer) {
        buffer->length = 0;
        buffer->value = NULL;
    }
}

gss_status gss_acquire_cred(gss_status *minor, void *name, uint32_t lifetime, void *mechs, int usage,
                            void **cred, void **actual_mechs, uint32_t *actual_lifetime) {
    (void)name, (void)lifetime, (void)mechs, (void)usage;
    clear_handle(cred);
    clear_handle(actual_mechs);
    if (actual_lifetime)
        *actual_lifetime = 0;
    return gss_fail(minor);
}

gss_status gss_import_name(gss_status *minor, const gss_buffer *name, const gss_oid_desc *type, void **out) {
    (void)name, (void)type;
    clear_handle(out);
    return gss_fail(minor);
}

gss_status gss_init_sec_context(gss_status *minor, void *cred, void **context, void *target, void *mech,
                                uint32_t flags, uint32_t lifetime, void *bindings, const gss_buffer *input,
                                void **actual_mech, gss_buffer *output, uint32_t *ret_flags,
                                uint32_t *ret_lifetime) {
    (void)cred, (void)context, (void)target, (void)mech, (void)flags, (void)lifetime, (void)bindings,
        (void)input;
    clear_handle(actual_mech);
    clear_buffer(output);
    if (ret_flags)
        *ret_flags = 0;
    if (ret_lifetime)
        *ret_lifetime = 0;
    return gss_fail(minor);
}

gss_status gss_wrap(gss_status *minor, void *context, int conf_req, uint32_t qop, const gss_buffer *input,
                    int *conf_state, gss_buffer *output) {
    (void)context, (void)conf_req, (void)qop, (void)input;
    if (conf_state)
        *conf_state = 0;
    clear_buffer(output);
    return gss_fail(minor);
}

gss_status gss_unwrap(gss_status *minor, void *context, const gss_buffer *input, gss_buffer *output,
                      int *conf_state, uint32_t *qop) {
    (void)context, (void)input;
    clear_buffer(output);
    if (conf_state)
        *conf_state = 0;
    if (qop)
        *qop = 0;
    return gss_fail(minor);
}

gss_status gss_wrap_size_limit(gss_status *minor, void *context, int conf_req, uint32_t qop, uint32_t req_output,
                               uint32_t *max_input) {
    (void)context, (void)conf_req, (void)qop, (void)req_output;
    if (max_input)
        *max_input = 0;
    return gss_fail(minor);
}

/* libpq prints the text of a failed status: one message, then the loop ends. */
gss_status gss_display_status(gss_status *minor, gss_status status, int type, void *mech, uint32_t *context,
                              gss_buffer *text) {
    (void)status, (void)type, (void)mech;
    if (minor)
        *minor = 0;
    if (context)
        *context = 0;
    if (text) {
        text->length = sizeof gss_unavailable - 1;
        text->value = (void *)gss_unavailable;
    }
    return 0;
}

/* The only buffers handed out here point to static text: nothing to free. */
gss_status gss_release_buffer(gss_status *minor, gss_buffer *buffer) {
    if (minor)
        *minor = 0;
    clear_buffer(buffer);
    return 0;
}

/* No handle is ever created here, so releasing one only clears it. */
gss_status gss_release_cred(gss_status *minor, void **cred) {
    if (minor)
        *minor = 0;
    clear_handle(cred);
    return 0;
}

gss_status gss_release_name(gss_status *minor, void **name) {
    if (minor)
        *minor = 0;
    clear_handle(name);
    return 0;
}

gss_status gss_delete_sec_context(gss_status *minor, void **context, gss_buffer *token) {
    if (minor)
        *minor = 0;
    clear_handle(context);
    clear_buffer(token);
    return 0;
}

/* -------------------------------------------------------------------- LDAP */

/* LDAP_OTHER: the result code for an error that has no code of its own. */
#define LDAP_FAILURE 0x50

static char ldap_unavailable[] = "LDAP is not available in this statically linked build";

/* libpq stops at this NULL ("could not create LDAP structure"); the rest is never reached. */
void *ldap_init(const char *host, int port) {
    (void)host, (void)port;
    return NULL;
}

int ldap_set_option(void *ld, int option, const void *value) {
    (void)ld, (void)option, (void)value;
    return -1;
}

int ldap_simple_bind(void *ld, const char *who, const char *password) {
    (void)ld, (void)who, (void)password;
    return -1;
}

int ldap_result(void *ld, int msgid, int all, void *timeout, void **result) {
    (void)ld, (void)msgid, (void)all, (void)timeout;
    clear_handle(result);
    return -1;
}

int ldap_search_st(void *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                   void *timeout, void **result) {
    (void)ld, (void)base, (void)scope, (void)filter, (void)attrs, (void)attrsonly, (void)timeout;
    clear_handle(result);
    return LDAP_FAILURE;
}

int ldap_count_entries(void *ld, void *chain) {
    (void)ld, (void)chain;
    return -1;
}

void *ldap_first_entry(void *ld, void *chain) {
    (void)ld, (void)chain;
    return NULL;
}

void **ldap_get_values_len(void *ld, void *entry, const char *attr) {
    (void)ld, (void)entry, (void)attr;
    return NULL;
}

void ldap_value_free_len(void **values) { (void)values; }

int ldap_msgfree(void *message) {
    (void)message;
    return -1;
}

int ldap_unbind(void *ld) {
    (void)ld;
    return LDAP_FAILURE;
}

char *ldap_err2string(int code) {
    (void)code;
    return ldap_unavailable;
}
