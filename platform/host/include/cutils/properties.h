/*
 * Host stand-in for the system-property calls of Android's libcutils, with
 * the same signatures. Each property is one file in
 * $GLINTBEACON_ROOT/properties/, named as the property and readable by every
 * user (mode 0644); the file's whole content is the value. GLINTBEACON_ROOT
 * is read once, at the first call; a relative root is taken from the working
 * directory of that call.
 */
#ifndef GLINTBEACON_HOST_CUTILS_PROPERTIES_H
#define GLINTBEACON_HOST_CUTILS_PROPERTIES_H

#ifdef __cplusplus
extern "C" {
#endif

/* The largest property value, terminator included. */
#define PROPERTY_VALUE_MAX 92
/* The longest key this host store holds (a file name, and its work file's);
 * not a libcutils constant. */
#define GLINTBEACON_HOST_PROPERTY_KEY_MAX 247

/*
 * Copies the value of key into value (at most PROPERTY_VALUE_MAX - 1 bytes,
 * terminated) and returns its length. An unset or empty property yields
 * default_value (or "" when it is NULL) and its length, as libcutils does
 * for any key it cannot find; so does a key the store refuses (NULL, empty,
 * holding a '/', beginning with '.', such as "..", or longer than
 * GLINTBEACON_HOST_PROPERTY_KEY_MAX). -1, with "" in value, when the
 * property exists but cannot be read (also when a FIFO, a socket or a
 * device stands in its place).
 */
int property_get(const char *key, char *value, const char *default_value);

/*
 * Stores value under key, atomically. A NULL value clears the property (it
 * is stored empty, so that property_get then yields its default). 0 on
 * success; -1 when the property directory is missing, the value is longer
 * than PROPERTY_VALUE_MAX - 1 bytes, the key is refused (as for
 * property_get), or the store fails.
 */
int property_set(const char *key, const char *value);

#ifdef __cplusplus
}
#endif

#endif /* GLINTBEACON_HOST_CUTILS_PROPERTIES_H */
