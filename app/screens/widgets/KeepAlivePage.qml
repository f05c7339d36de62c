// A page of the home page view: with keepAlive it keeps its state (scroll position, text,
// chips) while another page is shown; without, it is built anew each time it comes back.
import QtQuick
import Veyra.Widgets

Item {
    id: host
    property Component page
    property bool keepAlive: true
    // Set by the page view: whether this page is the shown one.
    property bool current: visible
    readonly property Item item: loader.item

    Loader {
        id: loader
        anchors.fill: parent
        active: host.keepAlive || host.current
        sourceComponent: host.page
    }
}
