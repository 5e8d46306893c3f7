// Stand-ins for the RTMP and LDAP libraries beneath libcurl's RTMP and LDAP protocols. Every curl
// handle of this program allows http and https only (CURLOPT_PROTOCOLS_STR), so those protocols'
// code is never reached; linking it against these instead of librtmp and libldap keeps those
// libraries, and GnuTLS with its own five beneath them, from loading at every start. Each answers
// as the library does when the operation fails. The program keeps these names private.
namespace {
constexpr int kLdapNotSupported = -12;  // LDAP_NOT_SUPPORTED
}  // namespace

extern "C" {

void* RTMP_Alloc() {
    return nullptr;
}
void RTMP_Init(void*) {}
void RTMP_Free(void*) {}
void RTMP_Close(void*) {}
int RTMP_SetupURL(void*, char*) {
    return 0;
}
int RTMP_Connect1(void*, void*) {
    return 0;
}
int RTMP_ConnectStream(void*, int) {
    return 0;
}
int RTMP_Read(void*, char*, int) {
    return -1;
}
int RTMP_Write(void*, const char*, int) {
    return -1;
}
void RTMP_SetBufferMS(void*, int) {}

int ldap_init_fd(int, int, const char*, void** ld) {
    if (ld) *ld = nullptr;
    return kLdapNotSupported;
}
int ldap_set_option(void*, int, const void*) {
    return kLdapNotSupported;
}
int ldap_get_option(void*, int, void*) {
    return kLdapNotSupported;
}
int ldap_start_tls(void*, void*, void*, int*) {
    return kLdapNotSupported;
}
int ldap_sasl_bind(void*, const char*, const char*, void*, void*, void*, int*) {
    return kLdapNotSupported;
}
int ldap_search_ext(void*, const char*, int, const char*, char**, int, void*, void*, void*, int, int*) {
    return kLdapNotSupported;
}
int ldap_result(void*, int, int, void*, void** msg) {
    if (msg) *msg = nullptr;
    return -1;
}
int ldap_msgtype(void*) {
    return -1;
}
int ldap_msgfree(void*) {
    return 0;
}
int ldap_parse_result(void*, void*, int*, char**, char**, char***, void***, int) {
    return kLdapNotSupported;
}
int ldap_parse_sasl_bind_result(void*, void*, void**, int) {
    return kLdapNotSupported;
}
int ldap_get_dn_ber(void*, void*, void**, void*) {
    return kLdapNotSupported;
}
int ldap_get_attribute_ber(void*, void*, void*, void*, void**) {
    return kLdapNotSupported;
}
void ldap_memfree(void*) {}
char* ldap_err2string(int) {
    static char text[] = "Not Supported";
    return text;
}
int ldap_unbind_ext(void*, void*, void*) {
    return kLdapNotSupported;
}
int ldap_abandon_ext(void*, int, void*, void*) {
    return kLdapNotSupported;
}
int ldap_url_parse(const char*, void** desc) {
    if (desc) *desc = nullptr;
    return 3;  // LDAP_URL_ERR_BADSCHEME
}
void ldap_free_urldesc(void*) {}
int ldap_pvt_url_scheme2proto(const char*) {
    return -1;
}

void ber_bvfree(void*) {}
void ber_free(void*, int) {}
void ber_memfree(void*) {}
void ber_memvfree(void**) {}
int ber_sockbuf_add_io(void*, void*, int, void*) {
    return -1;
}

}  // extern "C"
