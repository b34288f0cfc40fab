'''udisks2 double for the player's tests (a python3-dbusmock template)

The object manager /org/freedesktop/UDisks2 lists drive and block objects that a test adds and
removes through the org.freedesktop.DBus.Mock interface of the main object:

  AddMedium(name, bus, removable, label, usage, hint_system, hint_ignore, has_filesystem,
            mount_point, mount_target)
      a drive /org/freedesktop/UDisks2/drives/<name> on `bus` ("usb", "sdio", "ata"), and its
      block device /org/freedesktop/UDisks2/block_devices/<name> with the file system's label
      and usage; with has_filesystem also the Filesystem interface, mounted at `mount_point`
      (empty: not mounted). Filesystem.Mount mounts it at `mount_target`, a folder of the test,
      by setting MountPoints: nothing is ever mounted for real. InterfacesAdded is emitted.
  RemoveMedium(name)                 InterfacesRemoved for both objects, which go
  SetMountPoint(name, path)          MountPoints := [path], or [] for an empty path
  FailMounts(name, message)          Mount of that medium fails with `message` from now on
  MountCalls(name) -> i              how often Mount was called on it
'''

import os

import dbus
import dbus.service
from dbusmock import MOCK_IFACE, OBJECT_MANAGER_IFACE, mockobject

BUS_NAME = 'org.freedesktop.UDisks2'
MAIN_OBJ = '/org/freedesktop/UDisks2'
MAIN_IFACE = 'org.freedesktop.UDisks2.Manager'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

DRIVE_IFACE = 'org.freedesktop.UDisks2.Drive'
BLOCK_IFACE = 'org.freedesktop.UDisks2.Block'
FS_IFACE = 'org.freedesktop.UDisks2.Filesystem'
PROPERTIES_IFACE = 'org.freedesktop.DBus.Properties'

STATE = {'targets': {}, 'failures': {}, 'mount_calls': {}}


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({'Version': '2.9.4'}, signature='sv'))


def drive_path(name):
    return MAIN_OBJ + '/drives/' + name


def block_path(name):
    return MAIN_OBJ + '/block_devices/' + name


def mount_points(path):
    if not path:
        return dbus.Array([], signature='ay')
    return dbus.Array([dbus.ByteArray(os.fsencode(path) + b'\0')], signature='ay')


def set_mount_points(obj, path):
    value = mount_points(path)
    obj.props[FS_IFACE]['MountPoints'] = value
    obj.EmitSignal(PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                   [FS_IFACE, dbus.Dictionary({'MountPoints': value}, signature='sv'),
                    dbus.Array([], signature='s')])


def interfaces_of(obj):
    return dbus.Dictionary({iface: dbus.Dictionary(props, signature='sv')
                            for iface, props in obj.props.items()}, signature='sa{sv}')


@dbus.service.method(MOCK_IFACE, in_signature='ssbssbbbss', out_signature='')
def AddMedium(self, name, bus, removable, label, usage, hint_system, hint_ignore,
              has_filesystem, mount_point, mount_target):
    card = bus == 'sdio'
    self.AddObject(drive_path(name), DRIVE_IFACE, dbus.Dictionary({
        'Removable': dbus.Boolean(removable),
        'MediaRemovable': dbus.Boolean(removable and card),
        'Optical': dbus.Boolean(False),
        'ConnectionBus': dbus.String(bus),
        'Media': dbus.String('flash_sd' if card else ''),
        'MediaCompatibility': dbus.Array(['flash_sd'] if card else ['thumb'], signature='s'),
        'Vendor': dbus.String('Test'),
        'Model': dbus.String(name),
    }, signature='sv'), [])
    self.AddObject(block_path(name), BLOCK_IFACE, dbus.Dictionary({
        'Drive': dbus.ObjectPath(drive_path(name)),
        'HintSystem': dbus.Boolean(hint_system),
        'HintIgnore': dbus.Boolean(hint_ignore),
        'IdLabel': dbus.String(label),
        'IdUsage': dbus.String(usage),
        'IdType': dbus.String('vfat' if usage == 'filesystem' else ''),
    }, signature='sv'), [])
    block = mockobject.objects[block_path(name)]
    if has_filesystem:
        block.props[FS_IFACE] = dbus.Dictionary({'MountPoints': mount_points(mount_point)},
                                                signature='sv')
    STATE['targets'][name] = mount_target
    STATE['mount_calls'][name] = 0
    for path in (drive_path(name), block_path(name)):
        self.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                        [dbus.ObjectPath(path), interfaces_of(mockobject.objects[path])])


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def RemoveMedium(self, name):
    for path in (block_path(name), drive_path(name)):
        interfaces = dbus.Array(list(mockobject.objects[path].props.keys()), signature='s')
        self.RemoveObject(path)
        self.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                        [dbus.ObjectPath(path), interfaces])


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def SetMountPoint(self, name, path):
    set_mount_points(mockobject.objects[block_path(name)], path)


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def FailMounts(self, name, message):
    STATE['failures'][name] = message


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='i')
def MountCalls(self, name):
    return STATE['mount_calls'].get(name, 0)


@dbus.service.method(FS_IFACE, in_signature='a{sv}', out_signature='s')
def Mount(self, options):
    name = self.path.rsplit('/', 1)[-1]
    STATE['mount_calls'][name] = STATE['mount_calls'].get(name, 0) + 1
    if name in STATE['failures']:
        raise dbus.exceptions.DBusException(STATE['failures'][name],
                                            name='org.freedesktop.UDisks2.Error.Failed')
    if not options.get('auth.no_user_interaction', False):
        raise dbus.exceptions.DBusException('the double only mounts without interaction',
                                            name='org.freedesktop.UDisks2.Error.NotAuthorized')
    target = STATE['targets'].get(name, '')
    if not target:
        raise dbus.exceptions.DBusException('no mount target', name='org.freedesktop.UDisks2.Error.Failed')
    set_mount_points(self, target)
    return target
