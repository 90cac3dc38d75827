<#
  Acceptance checks of the Orlinq helper on a real Windows 10 or 11 machine:
  what no test in the build can show (IP Helper writes, the filtering
  platform, Wintun, the service manager at boot and shutdown).

  Run in an elevated Windows PowerShell, with the helper installed as a
  service ("helper.exe install" from a folder only administrators can
  change, such as C:\Program Files\Orlinq) and orlinq-ctl.exe at hand:

    powershell -ExecutionPolicy Bypass -File acceptance.ps1 `
      -Ctl 'C:\Program Files\Orlinq\orlinq-ctl.exe' `
      -AwgRequest C:\tests\up-awg.json [-XrayRequest C:\tests\up-xray.json] `
      [-OutsideResolver 9.9.9.9] [-Ipv6Off | -AdapterIpv6Off [-OutsideIpv6 ADDR]] [-AfterReboot] [-Events]

  The request files are "up" requests for a server of your own (see
  examples/up-awg.json). Each check prints one line, PASS or FAIL, with
  what it saw. -Ipv6Off: IPv6 was turned off on this host beforehand
  (DisabledComponents 0xFF and a restart); -AdapterIpv6Off: the host keeps
  IPv6 and an IPv6 default route, but IPv6 was unbound from the Orlinq
  adapter beforehand (after one "up": Disable-NetAdapterBinding -Name
  'Orlinq*' -IncludeHidden -ComponentID ms_tcpip6), so IPv6 must be blocked
  beside it (a connection to OutsideIpv6, port 443, must fail while up);
  without either, IPv6 must not be blocked. -AfterReboot: this is the first
  run after a restart, before anything else touched the helper. -Events:
  with each engine up, the script asks you to put the machine to sleep and
  wake it, then to move it to another network (Wi-Fi to Ethernet or back),
  and checks that traffic passes through the tunnel again within 30 s.
  It changes nothing but what "up" and "down" change, and it kills the
  helper once (the service manager restarts it).
#>
param(
  [Parameter(Mandatory = $true)][string]$Ctl,
  [Parameter(Mandatory = $true)][string]$AwgRequest,
  [string]$XrayRequest = '',
  [string]$OutsideResolver = '9.9.9.9',
  [switch]$Ipv6Off,
  [switch]$AdapterIpv6Off,
  [string]$OutsideIpv6 = '2606:4700:4700::1111',
  [switch]$AfterReboot,
  [switch]$Events
)

$ErrorActionPreference = 'Continue'
$Socket = Join-Path $env:ProgramData 'Orlinq\helper.sock'
$script:Failures = 0

function Report([string]$Name, [bool]$Ok, [string]$Evidence) {
  if ($Ok) { $word = 'PASS' } else { $word = 'FAIL'; $script:Failures++ }
  Write-Output ("{0} {1}: {2}" -f $word, $Name, $Evidence)
}

function Invoke-Ctl([string[]]$CtlArgs) {
  $out = & $Ctl $Socket @CtlArgs 2>&1 | Out-String
  return $out.Trim()
}

function Get-OrlinqAdapter {
  Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue |
    Where-Object { $_.Name -like 'Orlinq*' } |
    Select-Object -First 1
}

function Get-RouteSnapshot {
  Get-NetRoute -ErrorAction SilentlyContinue |
    ForEach-Object { '{0} via {1} on {2}' -f $_.DestinationPrefix, $_.NextHop, $_.InterfaceAlias } |
    Sort-Object
}

function Get-OrlinqFilters([string]$Like = 'Orlinq DNS*') {
  $file = Join-Path $env:TEMP 'orlinq-wfp.xml'
  netsh wfp show filters file=$file | Out-Null
  [xml]$x = Get-Content $file
  Remove-Item $file -ErrorAction SilentlyContinue
  @($x.wfpdiag.filters.item | Where-Object { $_.displayData.name -like $Like })
}

function Get-ProfileCount {
  @(Get-ChildItem 'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion\NetworkList\Profiles' -ErrorAction SilentlyContinue).Count
}

# The DNS servers of the physical interfaces, asked while the tunnel is up:
# a query to them must not get out.
function Get-PhysicalResolvers {
  Get-DnsClientServerAddress -AddressFamily IPv4 -ErrorAction SilentlyContinue |
    Where-Object { $_.InterfaceAlias -notlike 'Orlinq*' -and $_.InterfaceAlias -notlike 'Loopback*' } |
    ForEach-Object { $_.ServerAddresses } | Select-Object -Unique
}

# --- The service entry ---------------------------------------------------
$svc = Get-Service OrlinqHelper -ErrorAction SilentlyContinue
Report 'service registered' ($null -ne $svc) ("status {0}, start {1}" -f $svc.Status, $svc.StartType)
$qc = sc.exe qc OrlinqHelper | Out-String
$deps = @(@('BFE', 'Nsi', 'Tcpip') | Where-Object { $qc -match "(?m):\s*$_\s*$" })
Report 'service dependencies BFE, Nsi, Tcpip' ($deps.Count -eq 3) (($qc -split "`n" | Select-String 'DEPENDENCIES' -Context 0, 2) -join ' ')
$q = sc.exe query OrlinqHelper | Out-String
Report 'service accepts pre-shutdown' ($q -match 'ACCEPTS_PRESHUTDOWN') (($q -split "`n" | Select-String 'ACCEPTS|STATE') -join ' ')
$bin = (Get-CimInstance Win32_Service -Filter "Name='OrlinqHelper'").PathName.Trim('"')
$folder = Split-Path $bin
$acl = Get-Acl $folder
Report 'program folder owner' ($acl.Owner -match 'SYSTEM|Administrators|TrustedInstaller') ("{0} owned by {1}" -f $folder, $acl.Owner)
if ($AfterReboot) {
  $boot = (Get-CimInstance Win32_OperatingSystem).LastBootUpTime
  Report 'service running after restart' ($svc.Status -eq 'Running') ("booted {0}, status {1}" -f $boot, $svc.Status)
}

# --- One engine up, checked, and down --------------------------------------
function Test-Engine([string]$Engine, [string]$Request, [string]$Guid, [string[]]$HalfRoutes) {
  $routesBefore = Get-RouteSnapshot
  $up = Invoke-Ctl @('up', $Request)
  Report "$Engine up" ($up -match '"ok":true') $up
  if ($up -notmatch '"ok":true') { return }
  $a = Get-OrlinqAdapter
  Report "$Engine adapter" ($null -ne $a) ("{0} index {1} guid {2}" -f $a.Name, $a.ifIndex, $a.InterfaceGuid)
  if ($null -eq $a) { return }
  Report "$Engine adapter GUID fixed" ($a.InterfaceGuid -eq $Guid) ("{0}, expected {1}" -f $a.InterfaceGuid, $Guid)
  $addr = Get-NetIPAddress -InterfaceIndex $a.ifIndex -ErrorAction SilentlyContinue
  Report "$Engine addresses" (@($addr | Where-Object AddressFamily -eq 'IPv4').Count -ge 1) (($addr | ForEach-Object { "$($_.IPAddress)/$($_.PrefixLength)" }) -join ', ')
  $v4 = Get-NetIPInterface -InterfaceIndex $a.ifIndex -AddressFamily IPv4 -ErrorAction SilentlyContinue
  Report "$Engine IPv4 MTU" ($v4 -and $v4.NlMtu -lt 65535) ("NlMtu {0}" -f $v4.NlMtu)
  $v6 = Get-NetIPInterface -InterfaceIndex $a.ifIndex -AddressFamily IPv6 -ErrorAction SilentlyContinue
  if ($Ipv6Off -or $AdapterIpv6Off) {
    Report "$Engine without IPv6" ($null -eq $v6) ("IPv6 interface: {0}" -f ($(if ($v6) { 'present' } else { 'none' })))
  } else {
    Report "$Engine IPv6 MTU" ($v6 -and $v6.NlMtu -lt 65535 -and $v6.NlMtu -ge 1280) ("NlMtu {0}" -f $v6.NlMtu)
  }
  $routes = Get-NetRoute -InterfaceIndex $a.ifIndex -ErrorAction SilentlyContinue | ForEach-Object DestinationPrefix
  $missing = $HalfRoutes | Where-Object { $routes -notcontains $_ -and -not (($Ipv6Off -or $AdapterIpv6Off) -and $_ -like '*:*') }
  Report "$Engine routes" ($missing.Count -eq 0) ("on the adapter: {0}; missing: {1}" -f ($routes -join ' '), ($missing -join ' '))
  $dns = (Get-DnsClientServerAddress -InterfaceIndex $a.ifIndex -AddressFamily IPv4).ServerAddresses
  Report "$Engine DNS server" ($dns.Count -ge 1) ($dns -join ', ')
  $filters = Get-OrlinqFilters
  $blocks = @($filters | Where-Object { $_.displayData.name -eq 'Orlinq DNS elsewhere' })
  $hard = @($blocks | Where-Object { $_.flags.OuterXml -match 'CLEAR_ACTION_RIGHT' })
  $loop = @($filters | Where-Object { $_.displayData.name -eq 'Orlinq DNS over loopback' })
  Report "$Engine DNS filters" ($blocks.Count -ge 8 -and $hard.Count -eq $blocks.Count -and $loop.Count -ge 8) `
    ("{0} filters, {1} blocks ({2} hard), {3} loopback permits" -f $filters.Count, $blocks.Count, $hard.Count, $loop.Count)
  # IPv6 beside the adapter: blocked (but for loopback, the link and the
  # helper) only when the adapter has none while the host has.
  $v6filters = Get-OrlinqFilters 'Orlinq IPv6*'
  $v6blocks = @($v6filters | Where-Object { $_.displayData.name -eq 'Orlinq IPv6 outside the tunnel' })
  $v6hard = @($v6blocks | Where-Object { $_.flags.OuterXml -match 'CLEAR_ACTION_RIGHT' })
  if ($AdapterIpv6Off) {
    Report "$Engine IPv6 filters beside the adapter" ($v6blocks.Count -eq 2 -and $v6hard.Count -eq 2) `
      ("{0} filters, {1} blocks ({2} hard)" -f $v6filters.Count, $v6blocks.Count, $v6hard.Count)
    $out = Test-NetConnection -ComputerName $OutsideIpv6 -Port 443 -WarningAction SilentlyContinue
    Report "$Engine no IPv6 outside the tunnel" (-not $out.TcpTestSucceeded) `
      ("[{0}]:443 {1}" -f $OutsideIpv6, $(if ($out.TcpTestSucceeded) { 'connected: IPv6 left beside the tunnel' } else { 'refused: blocked' }))
  } else {
    Report "$Engine IPv6 not blocked" ($v6filters.Count -eq 0) ("{0} IPv6 filters" -f $v6filters.Count)
  }
  $through = Resolve-DnsName example.com -Server $OutsideResolver -DnsOnly -QuickTimeout -ErrorAction SilentlyContinue
  Report "$Engine DNS through the tunnel" ($null -ne $through) ("example.com via {0}: {1}" -f $OutsideResolver, (($through | Where-Object IPAddress | ForEach-Object IPAddress) -join ' '))
  foreach ($r in Get-PhysicalResolvers) {
    $leak = Resolve-DnsName example.com -Server $r -DnsOnly -QuickTimeout -ErrorAction SilentlyContinue
    Report "$Engine no DNS leak to $r" ($null -eq $leak) ($(if ($leak) { 'answered: the query left beside the tunnel' } else { 'no answer: blocked' }))
  }
  $status = Invoke-Ctl @('status')
  Report "$Engine status" ($status -match '"up":true') $status

  $down = Invoke-Ctl @('down')
  Start-Sleep -Seconds 2
  Report "$Engine down" ($down -match '"ok":true') $down
  Report "$Engine adapter gone after down" ($null -eq (Get-OrlinqAdapter)) 'Get-NetAdapter'
  $left = @(Get-OrlinqFilters 'Orlinq*').Count
  Report "$Engine filters gone after down" ($left -eq 0) ("{0} left" -f $left)
  $diff = Compare-Object $routesBefore (Get-RouteSnapshot)
  Report "$Engine routes as before after down" ($null -eq $diff) (($diff | ForEach-Object { "$($_.SideIndicator) $($_.InputObject)" }) -join '; ')
}

$profilesBefore = Get-ProfileCount
Test-Engine 'awg' $AwgRequest '{9A4D2E61-7C3B-4B15-A06E-52D81F34C907}' @('0.0.0.0/1', '128.0.0.0/1', '::/1', '8000::/1')
if ($XrayRequest) {
  Test-Engine 'xray' $XrayRequest '{3C1E7A90-5B2D-4F61-8A47-0D93E25C71B8}' @('0.0.0.0/0', '::/0')
}

# --- Sleep and a change of network while up: traffic resumes by itself ----
# A query to the outside resolver leaves only through the tunnel, so an
# answer shows the tunnel carrying traffic.
function Wait-Tunnel([int]$Seconds) {
  $start = Get-Date
  while (((Get-Date) - $start).TotalSeconds -lt $Seconds) {
    $r = Resolve-DnsName example.com -Server $OutsideResolver -DnsOnly -QuickTimeout -ErrorAction SilentlyContinue
    if ($r) { return [int]((Get-Date) - $start).TotalSeconds }
    Start-Sleep -Seconds 1
  }
  return -1
}

function Test-Events([string]$Engine, [string]$Request) {
  $up = Invoke-Ctl @('up', $Request)
  if ($up -notmatch '"ok":true') { Report "$Engine up for the events" $false $up; return }
  $events = @(
    @('sleep and resume', 'Put the machine to sleep now (Start > Power > Sleep, or close the lid), wake it, log in, then press Enter'),
    @('another network', 'Move the machine to another network now (unplug Ethernet for Wi-Fi, or the other way), then press Enter')
  )
  foreach ($e in $events) {
    Read-Host $e[1] | Out-Null
    $secs = Wait-Tunnel 30
    $status = Invoke-Ctl @('status')
    Report "$Engine traffic after $($e[0])" ($secs -ge 0 -and $status -match '"up":true') `
      ("{0}; {1}" -f $(if ($secs -ge 0) { "answered through the tunnel after $secs s" } else { 'no answer in 30 s' }), $status)
  }
  Invoke-Ctl @('down') | Out-Null
}

if ($Events) {
  Test-Events 'awg' $AwgRequest
  if ($XrayRequest) { Test-Events 'xray' $XrayRequest }
}

# --- Network profiles: connecting again adds none ---------------------------
for ($i = 0; $i -lt 3; $i++) {
  Invoke-Ctl @('up', $AwgRequest) | Out-Null
  Start-Sleep -Seconds 3
  Invoke-Ctl @('down') | Out-Null
}
$profilesAfter = Get-ProfileCount
Report 'network profiles' ($profilesAfter -le $profilesBefore + 1) ("{0} before, {1} after four connects" -f $profilesBefore, $profilesAfter)

# --- A killed helper: the service manager restarts it ----------------------
$routesBefore = Get-RouteSnapshot
Invoke-Ctl @('up', $AwgRequest) | Out-Null
taskkill /F /IM helper.exe | Out-Null
Start-Sleep -Seconds 10
$svc = Get-Service OrlinqHelper
Report 'restarted after taskkill /F' ($svc.Status -eq 'Running') ("status {0}" -f $svc.Status)
Report 'adapter gone after taskkill /F' ($null -eq (Get-OrlinqAdapter)) 'Get-NetAdapter'
Report 'filters gone after taskkill /F' (@(Get-OrlinqFilters 'Orlinq*').Count -eq 0) 'netsh wfp show filters'
$diff = Compare-Object $routesBefore (Get-RouteSnapshot)
Report 'routes as before after taskkill /F' ($null -eq $diff) (($diff | ForEach-Object { "$($_.SideIndicator) $($_.InputObject)" }) -join '; ')
$up = Invoke-Ctl @('up', $AwgRequest)
Report 'up after the restart' ($up -match '"ok":true') $up
Invoke-Ctl @('down') | Out-Null

Write-Output ("{0} check(s) failed" -f $script:Failures)
exit $script:Failures
