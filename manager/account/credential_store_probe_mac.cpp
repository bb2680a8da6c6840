namespace ostrevan {

// The system's own store is always there.
bool platform_credential_store_answers() {
    return true;
}

}  // namespace ostrevan
