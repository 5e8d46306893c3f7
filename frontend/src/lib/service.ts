// The maker's application host, the origin the window passes to the account and sync service.
export const SERVER_URL = __APP_HOST__;
